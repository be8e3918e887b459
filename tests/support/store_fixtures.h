#pragma once
// Store files in the exact form the daemon writes them.

namespace lokmar::test {

// The pending request file as the bridge leaves it: tab-indented, keys in field order, the PIN
// blanked, a never-filled list null and an emptied one [], no final line break.
inline constexpr char kListFile[] = R"({
	"GetAllDevices": [
		{
			"corid": "d-1",
			"timeout": 5000,
			"timestamp": 1700000000,
			"parameters": {
				"device_type": "lock"
			}
		}
	],
	"CmdLockSet": [
		{
			"corid": "c-1",
			"timeout": 30000,
			"timestamp": 1700000001,
			"address": "7_0",
			"lockState": true
		}
	],
	"CmdLockGet": null,
	"CmdUsercodeSet": [
		{
			"corid": "u-1",
			"timeout": 30000,
			"timestamp": 1700000002,
			"address": "7_0",
			"slot": 4,
			"pin": "",
			"userstatus": "enabled"
		}
	],
	"CmdUsercodeGet": [
		{
			"corid": "g-1",
			"timeout": -1,
			"timestamp": 1700000003,
			"address": "12_1",
			"slot": 9223372036854775807
		}
	],
	"CmdUsercodeClear": [],
	"CmdScheduleEntrySet": null,
	"CmdScheduleEntryGet": null,
	"CmdScheduleEntryClear": null
})";

}  // namespace lokmar::test
