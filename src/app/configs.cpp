#include "app/configs.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "app/file_util.h"
#include "app/log.h"
#include "util/json_limits.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time_format.h"

namespace lokmar {
namespace {

constexpr mode_t kOwnerOnly = 0600;

std::string Masked(const std::string& secret) { return secret.empty() ? secret : kSecretMask; }

bool AllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "" for a port from 1 to 65535 in plain digits, else what is wrong with it.
std::string PortProblem(std::string_view port) {
    if (port.empty()) return "no port";
    if (!AllDigits(port)) return "the port is not a number";
    if (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
        return "the port is outside 1 to 65535";
    return "";
}

// "" for a host (a name, an address, or an IPv6 address in brackets) with an optional
// ":port", else what is wrong. The values themselves stay out of the text: a URI may carry a secret.
std::string HostPortProblem(std::string_view authority, bool port_required) {
    if (authority.find('@') != std::string_view::npos) return "user information is not allowed";
    std::string_view host = authority;
    std::optional<std::string_view> port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "an unclosed [ in the host";
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return "text after the host's ]";
            port = host.substr(close + 2);
        }
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    if (host.empty()) return "no host";
    if (port) return PortProblem(*port);
    return port_required ? "no port" : "";
}

bool HasControlOrBlank(std::string_view s) {
    for (const unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string BrokerAddressProblem(const std::string& uri) {
    // Not configured: a record without the key is saved with it empty, and must load again.
    if (uri.empty()) return "";
    // mqtt:// has always been taken as the same thing.
    std::string_view authority;
    for (const std::string_view scheme : {"tcp://", "mqtt://"})
        if (uri.rfind(scheme, 0) == 0) authority = std::string_view(uri).substr(scheme.size());
    if (authority.data() == nullptr) return "expected tcp://host:port";
    if (HasControlOrBlank(uri)) return "holds a blank or a control character";
    if (authority.find_first_of("/?#") != std::string_view::npos) return "expected tcp://host:port, nothing after the port";
    return HostPortProblem(authority, true);
}

std::string ServiceAddressProblem(std::string& uri) {
    if (uri.empty()) return "";  // no cloud service configured
    std::string_view rest;
    for (const std::string_view scheme : {"http://", "https://"})
        if (uri.rfind(scheme, 0) == 0) rest = std::string_view(uri).substr(scheme.size());
    if (rest.data() == nullptr) return "expected an http:// or https:// address";
    if (HasControlOrBlank(uri)) return "holds a blank or a control character";
    if (uri.find('?') != std::string::npos) return "a query (?) is not allowed";
    if (uri.find('#') != std::string::npos) return "a fragment (#) is not allowed";
    if (auto why = HostPortProblem(rest.substr(0, rest.find('/')), false); !why.empty()) return why;
    // The request paths are appended to it: "https://cloud/" would ask for "//hub/getKey".
    while (uri.back() == '/') uri.pop_back();
    return "";
}

std::string Configs::GetDataDir() const { return JoinPath(WorkDir, "data"); }
std::string Configs::GetDefaultDir() const { return JoinPath(WorkDir, "defaults"); }

std::string Configs::Init(const std::string& work_dir) {
    WorkDir = work_dir;
    path = JoinPath(GetDataDir(), "config.json");
    if (FileExists(path)) return "";
    logx::Info("Config file doesn't exist.Loading default config");
    return CopyFile(JoinPath(GetDefaultDir(), "config.json"), path, kOwnerOnly, true);
}

std::string Configs::LoadDefaults() {
    logx::Info("Config file doesn't exist.Loading default config");
    return CopyFile(JoinPath(GetDefaultDir(), "config.json"), path, kOwnerOnly, true);
}

std::string Configs::LoadFromFile() {
    std::string text;
    if (auto err = ReadFile(path, text); !err.empty()) return err;
    if (!json::DepthWithin(text))
        return "config: not valid JSON: nested deeper than " + std::to_string(json::kMaxDepth) + " levels";
    // Every library error counts: a number out of range, for one, is not a parse_error.
    try {
        return FromJson(nlohmann::json::parse(text));
    } catch (const nlohmann::json::parse_error& e) {
        // The parser's own message quotes the text it stopped at, which may be a secret.
        return "config: not valid JSON (error at byte " + std::to_string(e.byte) + ")";
    } catch (const nlohmann::json::exception& e) {
        return std::string("config: not valid JSON: ") + e.what();
    }
}

std::string Configs::FromJson(const nlohmann::json& j) {
    if (j.is_null()) return "";
    if (!j.is_object()) return "config: the file must hold a JSON object";
    // Decode into a copy so that a failed load leaves the record as it was.
    Configs c = *this;
    std::string error;
    // null leaves a field as it was, as a missing key does.
    const json::Members<nlohmann::json> m(j, "", &error);
    m.Text("instance_address", c.InstanceAddress);
    m.Text("mqtt_server_uri", c.MqttServerURI);
    m.Text("mqtt_server_username", c.MqttUsername);
    m.Text("mqtt_server_password", c.MqttPassword);
    m.Text("mqtt_client_id_prefix", c.MqttClientIDPrefix);
    m.Text("log_file", c.LogFile);
    m.Text("log_level", c.LogLevel);
    m.Text("log_format", c.LogFormat);
    m.Integer("poll_time_sec", c.PollTimeSec);
    m.Text("server_uri", c.ServerURI);
    m.Text("security_key", c.SecurityKey);
    m.Text("configured_at", c.ConfiguredAt);
    m.Text("configured_by", c.ConfiguredBy);
    m.Bool("debug_mode", c.DebugMode);
    if (!error.empty()) return "config: " + error;
    // The addresses are checked only where they are given: an absent key keeps its value.
    auto located = [&](const char* key, const std::string& why) {
        return "config" + (path.empty() ? std::string() : " " + path) + ": " + key + ": " + why;
    };
    if (m.Get("mqtt_server_uri"))
        if (const auto why = BrokerAddressProblem(c.MqttServerURI); !why.empty()) return located("mqtt_server_uri", why);
    if (m.Get("server_uri"))
        if (const auto why = ServiceAddressProblem(c.ServerURI); !why.empty()) return located("server_uri", why);
    *this = c;
    return "";
}

nlohmann::ordered_json Configs::ToJson(bool mask_secrets) const {
    nlohmann::ordered_json j;
    j["instance_address"] = InstanceAddress;
    j["mqtt_server_uri"] = MqttServerURI;
    j["mqtt_server_username"] = MqttUsername;
    j["mqtt_server_password"] = mask_secrets ? Masked(MqttPassword) : MqttPassword;
    j["mqtt_client_id_prefix"] = MqttClientIDPrefix;
    j["log_file"] = LogFile;
    j["log_level"] = LogLevel;
    j["log_format"] = LogFormat;
    j["poll_time_sec"] = PollTimeSec;
    j["server_uri"] = ServerURI;
    j["security_key"] = mask_secrets ? Masked(SecurityKey) : SecurityKey;
    j["configured_at"] = ConfiguredAt;
    j["configured_by"] = ConfiguredBy;
    j["debug_mode"] = DebugMode;
    return j;
}

std::string Configs::SaveToFile() {
    ConfiguredBy = "auto";
    ConfiguredAt = timefmt::Rfc3339(std::chrono::system_clock::now());
    // Replaced whole and flushed: the hub cannot start without this file.
    return ReplaceFile(path, json::Compact(ToJson(false)), kOwnerOnly, Durability::kDurable);
}

std::string Configs::LogString(bool with_names) const {
    const std::pair<const char*, std::string> fields[] = {
        {"path", path},
        {"InstanceAddress", InstanceAddress},
        {"MqttServerURI", MqttServerURI},
        {"MqttUsername", MqttUsername},
        {"MqttPassword", Masked(MqttPassword)},
        {"MqttClientIDPrefix", MqttClientIDPrefix},
        {"WorkDir", WorkDir},
        {"LogFile", LogFile},
        {"LogLevel", LogLevel},
        {"LogFormat", LogFormat},
        {"PollTimeSec", std::to_string(PollTimeSec)},
        {"ServerURI", ServerURI},
        {"SecurityKey", Masked(SecurityKey)},
        {"ConfiguredAt", ConfiguredAt},
        {"ConfiguredBy", ConfiguredBy},
        {"DebugMode", DebugMode ? "true" : "false"},
    };
    std::string out = "{";
    for (const auto& [name, value] : fields) {
        if (out.size() > 1) out += ' ';
        if (with_names) out.append(name).append(":");
        out += value;
    }
    return out + "}";
}

}  // namespace lokmar
