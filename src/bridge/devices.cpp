/*
 * Works with the hub core's device list for three purposes: listing the locks for the cloud,
 * reading one lock for the cloud, and polling the locks for their state. A request goes out on the
 * bus and nothing blocks; the list comes back later through EvtPd7Response, which uses the
 * correlation id to tell the poll's list from one a cloud request waits for. Cloud requests sit in
 * the pending store until their answer is made from the matching entry. The poll keeps its
 * request's id in pollCorid_ and its deadline in pollTimeout_, and whichever of response and
 * deadline comes first ends the wait.
 */
#include "bridge/devices.h"

#include "base/log.h"
#include "bridge/lock_address.h"
#include "cloud/cloud_message.h"
#include "util/json_read.h"
#include "util/result.h"

namespace lokmar::bridge {

namespace {

// Compared as a whole string, so a device with any other model text is not listed, read or polled.
const char* const kLockModel = "zw_270_9_1";

// One device of the hub core's device list, as far as it is used here.
struct Pd7Device {
    std::string name, fimpAddress, fimpGroup, model, lockState, timestamp;
    std::int64_t id = 0, batteryPercentage = 0, room = 0;
};

using Members = json::Members<bus::Value>;

// Members of the wrong JSON type read as zero values; the first such member is noted in *error.
std::vector<Pd7Device> ReadDevices(const bus::Value& list, std::string* error) {
    std::vector<Pd7Device> devices;
    // A null list counts as an empty one and leaves *error alone; another non-array is noted
    // there.
    if (list.is_null()) return devices;
    if (!list.is_array()) {
        *error = std::string("device list: expected an array, found ") + json::TypeName(list);
        return devices;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        Pd7Device dev;
        // A null element still adds a device with empty fields. Its empty model differs from
        // kLockModel, so the users of the list pass over it.
        if (const bus::Value& d = list[i]; !d.is_null()) {
            // The index goes into the path, so an error about the third device speaks of
            // device[2].
            const Members m(d, "device[" + std::to_string(i) + "]", error);
            m.Object("client", [&](const Members& client) { client.Text("name", dev.name); });
            m.Object("fimp", [&](const Members& fimp) {
                fimp.Text("address", dev.fimpAddress);
                fimp.Text("group", dev.fimpGroup);
            });
            m.Integer("id", dev.id);
            m.Text("model", dev.model);
            m.Object("param", [&](const Members& param) {
                param.Integer("batteryPercentage", dev.batteryPercentage);
                param.Text("lockState", dev.lockState);
                param.Text("timestamp", dev.timestamp);
            });
            m.Integer("room", dev.room);
        }
        devices.push_back(std::move(dev));
    }
    return devices;
}

// The devices of a hub core response's value: "param" -> "device".
std::vector<Pd7Device> ReadResponseDevices(const bus::HubMessage& msg, std::string* error) {
    const bus::Value value = bus::ReceivedValue(msg);
    if (value.is_null()) return {};
    std::vector<Pd7Device> devices;
    Members(value, "response", error).Object("param", [&](const Members& param) {
        // Without a "device" member the result is empty and no error is noted, just as for a
        // response without a value.
        if (const bus::Value* list = param.Find("device")) devices = ReadDevices(*list, error);
    });
    return devices;
}

cloud::LockInfo MakeLockInfo(const Pd7Device& d) {
    cloud::LockInfo info;
    info.Name = d.name;
    info.Room = std::to_string(d.room);
    info.ID = d.id;
    // An address that can't be read as a decimal number becomes 0, which EvtPd7Response takes as
    // "no lock found".
    info.Address = json::ParseDecimal(d.fimpAddress).value_or(0);
    info.Channel = json::ParseDecimal(d.fimpGroup).value_or(0);
    // Just the exact text "locked" gives true; an empty or different state reads as not locked.
    info.LockState = d.lockState == "locked";
    info.BatteryPercentage = std::to_string(d.batteryPercentage);
    info.Timestamp = d.timestamp;
    return info;
}

}  // namespace

bus::HubMessage DeviceListRequest(const std::string& corid) {
    bus::Json value = bus::Json::object();
    value["cmd"] = "get";
    value["component"] = nullptr;
    value["id"] = nullptr;
    value["param"] = bus::Json{{"components", bus::Json::array({"device"})}};
    // A fixed request id and creation time: the hub core answers by corid and reads neither.
    value["requestId"] = 7294;
    bus::HubMessage m;
    m.type = "cmd.pd7.request";
    m.service = "vinculum";
    m.value_type = "object";
    m.value = std::move(value);
    m.props = bus::Props{};
    m.version = "1";
    // The response brings this id back as its correlation_id, by which EvtPd7Response finds the
    // poll or the pending entries it belongs to.
    m.uid = corid;
    m.response_to = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";
    m.source = "lokmar";
    m.ctime = "2019-09-04 17:36:31 +0200";
    return m;
}

void Devices::CmdHubGetAllDevices(const cloud::Command& cmd) {
    // Another device type is dropped without an entry or an answer.
    if (cmd.ParamText("device_type") != "lock") return;
    if (const auto addresses = cmd.Param("address")) {
        // With exceptions turned off, bad JSON gives a discarded value that is not an array, so it
        // is refused by the same check as a number or an object. An empty array passes.
        const auto list = nlohmann::json::parse(*addresses, nullptr, false);
        bool texts = list.is_array();
        if (texts)
            for (const auto& a : list) texts = texts && a.is_string();
        if (!texts) {
            logx::Error("Can't read the address list ", *addresses, ": not a list of texts");
            return;
        }
    }
    // There is no lock address to hold to a limit here, so only the length of the correlation id
    // can refuse the command. The check comes before the entry is made, so an oversized id never
    // reaches the store.
    if (const std::string refused = PendingFieldsRefused("cmd.hub.get_all_devices", cmd.resp_to, std::nullopt);
        !refused.empty()) {
        logx::Error(refused);
        return;
    }
    store::GetAllDevicesEntry entry;
    entry.corid = cmd.resp_to;
    entry.timeout = cmd.timeout;
    const bus::HubMessage request = DeviceListRequest(entry.corid);
    entry.timestamp = cloud::NowUnix();
    entry.parameters.device_type = "lock";
    // The entry is recorded ahead of the send, so that a quick response finds it. The send step
    // holds its own copy of the request and needs none of this method's locals.
    RecordThenSend(
        pending_, [&](store::AllRequests& all) { store::Append(all.GetAllDevices, entry); },
        [this, request] {
            if (const auto sent = mqt_.PublishToTopic(kHubCoreTopic, request); !sent.empty()) logx::Error(sent);
            logx::Info(">GetAllDevices");
        });
}

void Devices::EvtPd7Response(const bus::InboundMessage& in) {
    // The check for an empty pollCorid_ matters: without it, a response with no correlation id
    // would pass for the poll's answer while no poll is waiting.
    if (!pollCorid_.empty() && in.message->correlation_id == pollCorid_) {
        pollTimeout_.Cancel();
        // Forgetting the id makes the poll take one response only; a repeat with the same id goes
        // on to the pending entries below.
        pollCorid_.clear();
        PollFrom(bus::HubApiClient::DevicesFrom(*in.message));
        return;
    }
    std::string parse_error;
    const std::vector<Pd7Device> devices = ReadResponseDevices(*in.message, &parse_error);
    if (!parse_error.empty()) logx::Info("Can't fully read the hub core's device list: ", parse_error);
    const std::string& corid = in.message->correlation_id;

    // Answers that did not leave keep their requests pending until the sweep drops them.
    answers_.Answer([&](store::AllRequests& all) {
        std::vector<PendingAnswer> out;
        // Makes one answer per entry with this corid, so two entries sharing it give two answers.
        // The result says whether an entry matched, not whether its answer was sent.
        auto answer_each = [&](auto& list, auto make_answer) {
            bool matched = false;
            if (!list) return matched;
            for (const auto& e : *list) {
                if (e.corid != corid) continue;
                matched = true;
                logx::Info("Corid match!");
                std::string json = make_answer(e).Serialize();
                logx::Info(json);
                out.push_back(PendingAnswer{std::move(json), {Ref(e)}});
            }
            return matched;
        };

        const bool lock_read = answer_each(all.CmdLockGet, [&](const store::CmdLockGetEntry& e) {
            // Keeps the node part: "7_0" gives "7". Without a "_", find returns npos and the whole
            // text is kept.
            const std::string node = e.address.substr(0, e.address.find('_'));
            cloud::LockInfo found;
            // The loop runs to the end, so if several locks share the node address the last one in
            // the list is used.
            for (const auto& d : devices)
                if (d.fimpAddress == node && d.model == kLockModel) found = MakeLockInfo(d);
            cloud::CloudResponse answer = AnswerTo(e, "cmd.lock.get");
            // Address 0 stands for "not found": it is the default when no device matched, and also
            // what an unreadable address becomes.
            if (found.Address == 0) {
                answer.Code = 404;
                answer.Reason = "Device not found";
                answer.Data = nlohmann::ordered_json(nullptr);
            } else {
                answer.Data = found.ToJson();
            }
            return answer;
        });
        // Lock reads and device lists send the same kind of request, so only the corid tells them
        // apart. Device lists are tried when no lock read has claimed the response.
        if (!lock_read) {
            answer_each(all.GetAllDevices, [&](const store::GetAllDevicesEntry& e) {
                // Made an array from the start, since a default JSON value would go out as null
                // when no lock is found.
                nlohmann::ordered_json locks = nlohmann::ordered_json::array();
                if (e.parameters.device_type == "lock")
                    for (const auto& d : devices)
                        if (d.model == kLockModel) locks.push_back(MakeLockInfo(d).ToJson());
                // A hub without such locks answers with an empty list.
                cloud::CloudResponse answer = AnswerTo(e, "cmd.hub.get_all_devices");
                answer.Data = std::move(locks);
                return answer;
            });
        }
        return out;
    });
}

void Devices::PollLocks() {
    const bus::HubMessage request = apiClient_.DevicesRequest();
    // On a failed publish the method returns before touching pollCorid_ or the timer, so an
    // earlier poll that still waits goes on undisturbed.
    if (const auto err = mqt_.PublishToTopic(bus::HubApiClient::CoreTopic(), request); !err.empty()) {
        logx::Error(err);
        return;
    }
    // A poll still waiting is superseded: its answer is no longer looked for.
    pollCorid_ = request.uid;
    const auto wait = apiClient_.DeviceListTimeout();
    pollTimeout_.After(wait, [this, wait] {
        // Once the id is cleared, a late response is no longer taken for the poll's.
        pollCorid_.clear();
        logx::Info("<MqttAd> No response from queue for ",
                   std::chrono::duration_cast<std::chrono::seconds>(wait).count(), " seconds");
        PollFrom(Result<bus::Value>::Fail("request timed out"));
    });
}

void Devices::PollFrom(const Result<bus::Value>& list) {
    if (!list) logx::Error(list.error());
    // A failed request has been logged by now; an empty list ends the poll without a word.
    if (!list || list->empty()) return;
    std::string parse_error;
    const std::vector<Pd7Device> devices = ReadDevices(*list, &parse_error);
    logx::Info("<cron> Polling locks");
    for (const auto& d : devices) {
        if (d.model != kLockModel) continue;
        // The poll addresses channel 0 of the node: "7" becomes "7_0".
        const std::string address = d.fimpAddress + "_0";
        // The "_" was just added, so a refusal here means a "/", "+", "#" or NUL in the hub core's
        // address text. That lock is skipped and the others are still polled.
        if (LockAddressRefused(address)) {
            logx::Error("<cron> Not polling the lock at address \"", d.fimpAddress, "\": it can't be part of a topic");
            continue;
        }
        bus::HubMessage poll;
        poll.type = "cmd.lock.get_report";
        poll.service = "door_lock";
        poll.value_type = "null";
        poll.props = bus::Props{};
        poll.source = "-";
        // A publish error is logged and the loop goes on, so one failure does not keep the
        // remaining locks from being asked.
        if (const auto err = mqt_.Publish(LockService("door_lock", address), poll); !err.empty()) logx::Error("<cron> ", err);
    }
}

}  // namespace lokmar::bridge
