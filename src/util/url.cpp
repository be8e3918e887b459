/*
 * Splits an absolute URL into the fields of a Url and builds a Host header back from them.
 * ParseUrl clears its output, then fills in the scheme, the target and at last the host and port
 * taken from the authority. It returns at the first failure, so the output may then be partly
 * filled.
 */
#include "util/url.h"

#include <cctype>

namespace lokmar {

std::string Url::HostHeader() const {
    // The host is stored without brackets, so the authority tells whether to put them back:
    // "[::1]:8080" with default port 80 gives "[::1]:8080" again.
    const bool bracketed = !authority.empty() && authority[0] == '[';
    const std::string name = bracketed ? "[" + host + "]" : host;
    // Ports are compared as text: a written "080" differs from a default of "80" and is kept.
    return port == default_port ? name : name + ":" + port;
}

Error ParseUrl(std::string_view text, const std::vector<UrlScheme>& schemes, Url& out) {
    out = Url();
    const auto colon_slashes = text.find("://");
    std::string scheme(text.substr(0, colon_slashes == std::string_view::npos ? 0 : colon_slashes));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view default_port;
    std::string names;
    for (const auto& [name, port] : schemes) {
        names += (names.empty() ? "" : " or ") + std::string(name);
        if (colon_slashes != std::string_view::npos && scheme == name) default_port = port;
    }
    // Also catches text without "://", so the offset taken from colon_slashes below is valid.
    if (default_port.empty()) return "unsupported URL scheme (" + names + " only)";
    out.scheme = scheme;
    out.default_port = std::string(default_port);
    const std::string_view rest = text.substr(colon_slashes + 3);
    const auto path_at = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, path_at);
    out.authority = std::string(authority);
    out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
    // A fragment is cut off before the slash is added: "#top" becomes empty and then "/", while
    // "?a=1" becomes "/?a=1".
    if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    if (out.target.empty() || out.target[0] == '?') out.target = "/" + out.target;
    if (authority.find('@') != std::string_view::npos) return "URL with user information not supported";
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return "malformed URL host";
        out.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "malformed URL host";
            port = authority.substr(close + 2);
            out.port_written = true;
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        out.host = std::string(authority.substr(0, colon));
        port = authority.substr(colon + 1);
        out.port_written = true;
    } else {
        out.host = std::string(authority);
    }
    if (out.host.empty()) return "URL without a host";
    // A colon with nothing after it leaves the port empty, which is refused below instead of
    // taking the default.
    out.port = out.port_written ? std::string(port) : std::string(default_port);
    // Digits only, 1 to 65535: "1883x", "-1" or "" would otherwise pass as some other port.
    const bool digits = !out.port.empty() && out.port.size() <= 5 && out.port.find_first_not_of("0123456789") == std::string::npos;
    // The digits test comes first, since std::stoul throws on text without a number; five digits
    // cannot overflow it.
    if (!digits || std::stoul(out.port) == 0 || std::stoul(out.port) > 65535) return "malformed URL port";
    return "";
}

}  // namespace lokmar
