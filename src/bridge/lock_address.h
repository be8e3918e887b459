#pragma once
// A lock address from a cloud command ("7_0") becomes the last segment of a hub topic, so it must
// hold the node/channel separator and nothing that could change the topic itself.
#include <optional>
#include <string>
#include <string_view>

namespace lokmar::bridge {

// True for a present address that has no "_" or that holds "/", "+", "#" or a NUL character. A
// missing address (nullopt) is not refused: it gives an empty service address.
inline bool LockAddressRefused(const std::optional<std::string>& address) {
    if (!address) return false;
    if (address->find('_') == std::string::npos) return true;
    return address->find_first_of(std::string_view("/+#\0", 4)) != std::string::npos;
}

}  // namespace lokmar::bridge
