#pragma once
// The one reading of the URLs the daemon connects to: the broker's, the cloud service's and the
// shard server's.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace lokmar {

struct Url {
    std::string scheme;     // lower case
    std::string host;       // without the brackets of an IPv6 literal
    std::string port;       // the port as written, else the scheme's default
    bool port_written = false;
    std::string default_port;  // the scheme's
    std::string authority;  // as written: the host (IPv6 literals in brackets) and any port
    std::string target;     // path and query, "/" when there is none; the fragment is left out

    // The Host header as HTTP servers expect it: the port left out when it is the default.
    std::string HostHeader() const;
};

// A scheme and its default port.
using UrlScheme = std::pair<std::string_view, std::string_view>;

// Reads `text` as scheme://host[:port][/path][?query][#fragment], the scheme (of any case) one of
// `schemes`, the port digits from 1 to 65535. Returns why it is no such URL, empty when `out` is
// filled. User information ("user@host") is refused: no client here sends it. On a port fault,
// out.port holds the port as written.
[[nodiscard]] Error ParseUrl(std::string_view text, const std::vector<UrlScheme>& schemes, Url& out);

}  // namespace lokmar
