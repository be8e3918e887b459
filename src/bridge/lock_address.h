#pragma once
// A lock address from a cloud command ("7_0") becomes the last segment of a hub topic, so it must
// hold the node/channel separator and nothing that could change the topic itself.
#include <optional>
#include <string>
#include <string_view>

#include "bus/hub_address.h"

namespace lokmar::bridge {

// A service ("door_lock", "user_code", "schedule_entry") of a lock on the hub's Z-Wave adapter, as
// the address for a command to it.
inline bus::HubAddress LockService(const std::string& service, const std::string& lock_address) {
    bus::HubAddress a;
    a.payload_type = "j1";
    a.msg_type = "cmd";
    a.resource_type = "dev";
    a.resource_name = "zw";
    a.resource_address = "1";
    a.service_name = service;
    a.service_address = lock_address;
    return a;
}

// True for a present address that has no "_" or that holds "/", "+", "#" or a NUL character. A
// missing address (nullopt) is not refused: it gives an empty service address.
inline bool LockAddressRefused(const std::optional<std::string>& address) {
    if (!address) return false;
    if (address->find('_') == std::string::npos) return true;
    return address->find_first_of(std::string_view("/+#\0", 4)) != std::string::npos;
}

}  // namespace lokmar::bridge
