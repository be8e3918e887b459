#include "base/configs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/file_util.h"
#include "base/log.h"
#include "util/header_value.h"
#include "util/json_limits.h"
#include "util/json_locate.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/time_format.h"
#include "util/url.h"

namespace lokmar {
namespace {

constexpr mode_t kOwnerOnly = 0600;

std::string Masked(const std::string& secret) { return secret.empty() ? secret : kSecretMask; }

bool AllDigits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "" for a port from 1 to 65535 in plain digits, else what is wrong with it.
Error PortProblem(std::string_view port) {
    if (port.empty()) return "no port";
    if (!AllDigits(port)) return "the port is not a number";
    if (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
        return "the port is outside 1 to 65535";
    return "";
}

// What is wrong with the host and port of an address read as `url` (with `why` from ParseUrl), in
// the configuration's own words. The values themselves stay out of the text: a URI may carry a
// secret.
std::string HostPortProblem(const std::string& why, const Url& url, bool port_required) {
    if (why == "URL with user information not supported") return "user information is not allowed";
    if (why == "malformed URL host")
        return url.authority.find(']') == std::string::npos ? "an unclosed [ in the host" : "text after the host's ]";
    if (why == "URL without a host") return "no host";
    if (why == "malformed URL port") return PortProblem(url.port);
    if (!why.empty()) return why;
    return port_required && !url.port_written ? "no port" : "";
}

bool HasControlOrBlank(std::string_view s) {
    for (const unsigned char c : s)
        if (c <= ' ' || c == 0x7f) return true;
    return false;
}

}  // namespace

Error BrokerAddressProblem(const std::string& uri) {
    // Not configured: a record without the key is saved with it empty, and must load again.
    if (uri.empty()) return "";
    // mqtt:// has always been taken as the same thing.
    Url url;
    const std::string why = ParseUrl(uri, {{"tcp", "1883"}, {"mqtt", "1883"}}, url);
    if (url.scheme.empty()) return "expected tcp://host:port";
    if (HasControlOrBlank(uri)) return "holds a blank or a control character";
    if (url.authority.size() + url.scheme.size() + 3 != uri.size()) return "expected tcp://host:port, nothing after the port";
    return HostPortProblem(why, url, true);
}

Error ServiceAddressProblem(std::string& uri) {
    if (uri.empty()) return "";  // no cloud service configured
    Url url;
    const std::string why = ParseUrl(uri, {{"http", "80"}, {"https", "443"}}, url);
    if (url.scheme.empty()) return "expected an http:// or https:// address";
    if (HasControlOrBlank(uri)) return "holds a blank or a control character";
    if (uri.find('?') != std::string::npos) return "a query (?) is not allowed";
    if (uri.find('#') != std::string::npos) return "a fragment (#) is not allowed";
    if (auto problem = HostPortProblem(why, url, false); !problem.empty()) return problem;
    // The request paths are appended to it: "https://cloud/" would ask for "//hub/getKey".
    while (uri.back() == '/') uri.pop_back();
    return "";
}

std::string Configs::GetDataDir() const { return JoinPath(WorkDir, "data"); }
std::string Configs::GetDefaultDir() const { return JoinPath(WorkDir, "defaults"); }

namespace {

// What a person can do about a path that cannot be examined, after the system's reason.
std::string ExamineHint(int err) {
    switch (err) {
        case EACCES:
        case EPERM: return ": run as the user the daemon runs as, or give this user access to every directory on the way";
        case ENOTDIR: return ": a part of the path is a file where a directory should be";
        case ELOOP: return ": a symbolic link on the way leads back to itself";
        default: return "";
    }
}

// Why the live file at `path` can't be read as the configuration, or "" when it is a regular file
// or does not exist (then *missing is set).
Error LiveFileProblem(const std::string& path, bool* missing) {
    struct stat st {};
    *missing = false;
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Only a file that does not exist is replaced by the defaults: any other failure would
        // have the defaults copied over a configuration that is there.
        if (err == ENOENT) {
            *missing = true;
            return "";
        }
        return path + " cannot be examined: " + std::strerror(err) + ExamineHint(err);
    }
    if (S_ISDIR(st.st_mode))
        return path + " is a directory, not the configuration file: remove it, and the next start copies the defaults there";
    if (!S_ISREG(st.st_mode))
        return path + " is not a regular file: put the configuration file in its place, or remove it, and the next start "
                      "copies the defaults there";
    return "";
}

// "" when `dir` is a directory, else what is wrong with it in the words of `what`.
Error DirectoryProblem(const std::string& dir, const std::string& what, const std::string& hint) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) return "the " + what + " " + dir + " does not exist: " + hint;
        return "the " + what + " " + dir + " cannot be examined: " + std::strerror(err) + ExamineHint(err);
    }
    if (!S_ISDIR(st.st_mode)) return "the " + what + " " + dir + " is not a directory: " + hint;
    return "";
}

}  // namespace

Error Configs::Init(const std::string& work_dir) {
    WorkDir = work_dir;
    path = JoinPath(GetDataDir(), "config.json");
    // A live file that is there but cannot be used is for the load to refuse, in its own words;
    // only one that does not exist is replaced by the defaults.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return "";
    // Where nothing could be copied, the wrong path is named rather than the copy's failure.
    if (auto why = DirectoryProblem(WorkDir.empty() ? "." : WorkDir, "work directory",
                                    "give -c the directory that holds defaults/ and data/");
        !why.empty())
        return why;
    if (auto why = DirectoryProblem(GetDataDir(), "data directory", "create it, writable by the user the daemon runs as");
        !why.empty())
        return why;
    logx::Info("Config file doesn't exist.Loading default config");
    const std::string defaults = JoinPath(GetDefaultDir(), "config.json");
    if (auto err = CopyFile(defaults, path, kOwnerOnly, true); !err.empty())
        return err + ": the defaults are copied to " + path + " when it is missing; put a configuration file there, or " +
               "restore the defaults";
    return "";
}

Error Configs::LoadDefaults() {
    logx::Info("Config file doesn't exist.Loading default config");
    return CopyFile(JoinPath(GetDefaultDir(), "config.json"), path, kOwnerOnly, true);
}

namespace {

// One fault of a decoded record: the key it concerns ("" for the document) and what is wrong.
struct KeyFault {
    const char* key;
    std::string what;
};

// poll_time_sec: a JSON integer within 32 bits. A number written with a fraction or an exponent is
// no integer; one beyond the range says so rather than calling 1e20 a fraction.
void ReadInt32(const nlohmann::json& j, const char* key, std::int32_t& out, std::vector<KeyFault>& faults) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const std::string range = "out of range: expected an integer from " + std::to_string(kMin) + " to " + std::to_string(kMax);
    const nlohmann::json& v = *it;
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return faults.push_back({key, std::string(key) + ": " + range});
        out = static_cast<std::int32_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        if (n < kMin || n > kMax) return faults.push_back({key, std::string(key) + ": " + range});
        out = static_cast<std::int32_t>(n);
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d != std::trunc(d)) return faults.push_back({key, std::string(key) + ": expected an integer, found a fractional number"});
        if (d < kMin || d > kMax) return faults.push_back({key, std::string(key) + ": " + range});
        faults.push_back({key, std::string(key) + ": expected an integer written without a decimal point or exponent"});
    } else {
        faults.push_back({key, std::string(key) + ": expected an integer, found " + json::TypeName(v)});
    }
}

// Reads every key the record knows from `j` into `c`, each on its own, so that one fault does not
// hide the next; then checks the addresses given.
std::vector<KeyFault> ReadKeys(const nlohmann::json& j, Configs& c) {
    std::vector<KeyFault> faults;
    if (j.is_null()) return faults;
    if (!j.is_object()) return {{"", std::string("expected an object, found ") + json::TypeName(j)}};
    auto read = [&](const char* key, auto&& reader) {
        std::string error;
        // null leaves a field as it was, as a missing key does.
        reader(json::Members<nlohmann::json>(j, "", &error), key);
        if (!error.empty()) faults.push_back({key, error});
    };
    auto text = [&](const char* key, std::string& out) { read(key, [&](const auto& m, const char* k) { m.Text(k, out); }); };
    text("instance_address", c.InstanceAddress);
    text("mqtt_server_uri", c.MqttServerURI);
    text("mqtt_server_username", c.MqttUsername);
    text("mqtt_server_password", c.MqttPassword);
    text("mqtt_client_id_prefix", c.MqttClientIDPrefix);
    text("log_file", c.LogFile);
    text("log_level", c.LogLevel);
    text("log_format", c.LogFormat);
    ReadInt32(j, "poll_time_sec", c.PollTimeSec, faults);
    text("server_uri", c.ServerURI);
    text("security_key", c.SecurityKey);
    text("configured_at", c.ConfiguredAt);
    text("configured_by", c.ConfiguredBy);
    read("debug_mode", [&](const auto& m, const char* k) { m.Bool(k, c.DebugMode); });
    // The addresses are checked only where they are given: an absent key keeps its value.
    auto given = [&](const char* key) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return false;
        for (const auto& f : faults)
            if (f.key == std::string_view(key)) return false;
        return true;
    };
    if (given("mqtt_server_uri"))
        if (const auto why = BrokerAddressProblem(c.MqttServerURI); !why.empty())
            faults.push_back({"mqtt_server_uri", std::string("mqtt_server_uri: ") + why});
    if (given("server_uri"))
        if (const auto why = ServiceAddressProblem(c.ServerURI); !why.empty())
            faults.push_back({"server_uri", std::string("server_uri: ") + why});
    // Sent in a request header: a key that could never be sent would fail every start.
    if (given("security_key"))
        if (const auto why = CheckHeaderValue(c.SecurityKey); !why.empty())
            faults.push_back({"security_key", std::string("security_key: ") + why});
    return faults;
}

}  // namespace

std::string ConfigProblem::Text() const {
    const std::string kind = warning ? "warning: " : "";
    if (line <= 0) return file + ": " + kind + what;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + kind + what;
}

std::vector<ConfigProblem> Configs::Decode(const std::string& text, const std::string& file) {
    auto at = [&](std::size_t offset, std::string what) {
        const auto p = json::PositionOf(text, offset);
        return ConfigProblem{file, p.line, p.column, std::move(what)};
    };
    nlohmann::json j;
    // The parser's own messages quote the text it stopped at, which may be a secret: only where and
    // what kind of fault.
    if (const auto fault = json::ParseLocated(text, j)) return {at(fault->offset, "not valid JSON: " + fault->what)};
    // Decode into a copy so that a failed load leaves the record as it was.
    Configs c = *this;
    std::vector<ConfigProblem> problems;
    for (auto& f : ReadKeys(j, c)) {
        const json::Path path = *f.key ? json::Path{json::PathStep::Key(f.key)} : json::Path{};
        problems.push_back(at(json::OffsetOf(text, path).value_or(0), std::move(f.what)));
    }
    // In the order of the text, as a person reads and mends it.
    std::stable_sort(problems.begin(), problems.end(), [](const ConfigProblem& a, const ConfigProblem& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    if (problems.empty()) *this = c;
    return problems;
}

Error Configs::LoadFromFile() {
    bool missing = false;
    if (auto why = LiveFileProblem(path, &missing); !why.empty()) return why;
    const Result<std::string> text = ReadFile(path);
    if (!text) return text.error();
    std::string out;
    for (const auto& p : Decode(*text, path)) out += (out.empty() ? "" : "\n") + p.Text();
    return out;
}

std::vector<ConfigProblem> Configs::Warnings(const std::string& text, const std::string& file) const {
    nlohmann::json j;
    if (json::ParseLocated(text, j) || !j.is_object()) return {};
    std::vector<ConfigProblem> out;
    auto warn = [&](const char* key, const std::string& what) {
        // At the value when the key is written, for the file as a whole when it is not.
        const auto offset = j.contains(key) ? json::OffsetOf(text, {json::PathStep::Key(key)}) : std::nullopt;
        const auto p = offset ? json::PositionOf(text, *offset) : json::TextPosition{};
        out.push_back({file, offset ? p.line : 0, offset ? p.column : 0, std::string(key) + ": " + what, true});
    };
    if (MqttServerURI.empty()) warn("mqtt_server_uri", "not set: the daemon has no broker to connect to");
    if (!DebugMode && ServerURI.empty()) warn("server_uri", "not set: with debug_mode off the daemon needs the cloud service's address");
    if (!DebugMode && SecurityKey.empty()) warn("security_key", "not set: with debug_mode off the shard address request carries no key");
    // An empty name is what a record saved without one holds: the default, as documented.
    logx::Level level;
    if (!LogLevel.empty() && !logx::ParseLevel(LogLevel, level))
        warn("log_level", "not a level name (panic, fatal, error, warn, warning, info, debug, trace): debug is used");
    if (!LogFormat.empty() && LogFormat != "json" && LogFormat != "text")
        warn("log_format", "neither \"json\" nor \"text\": the text format is used");
    std::stable_sort(out.begin(), out.end(), [](const ConfigProblem& a, const ConfigProblem& b) {
        return std::tie(a.line, a.column) < std::tie(b.line, b.column);
    });
    return out;
}

Error Configs::FromJson(const nlohmann::json& j) {
    Configs c = *this;
    const auto faults = ReadKeys(j, c);
    if (!faults.empty()) return "config: " + (*faults.front().key ? faults.front().what : "the file must hold a JSON object");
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

Error Configs::SaveToFile() {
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
