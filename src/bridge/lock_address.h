#pragma once
// A lock address from a cloud command ("7_0") becomes the last segment of a hub topic, so it must
// hold the node/channel separator and nothing that could change the topic itself.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "bus/hub_address.h"
#include "util/result.h"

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

// A pending request keeps the cloud's correlation id and the lock address for as long as it waits,
// in memory and in every write of the list file: both are held to a few bytes.
inline constexpr std::size_t kMaxCoridBytes = 256;
inline constexpr std::size_t kMaxLockAddressBytes = 64;

// Why a command with these fields is not kept, or empty when it may be. The values themselves are
// never part of it: they may be huge.
inline Error PendingFieldsRefused(const std::string& task, const std::string& corid,
                                  const std::optional<std::string>& address) {
    if (corid.size() > kMaxCoridBytes)
        return "Refused " + task + ": its correlation id is over " + std::to_string(kMaxCoridBytes) + " bytes";
    if (address && address->size() > kMaxLockAddressBytes)
        return "Refused " + task + ": its lock address is over " + std::to_string(kMaxLockAddressBytes) + " bytes";
    return "";
}

}  // namespace lokmar::bridge
