#include "app/configs.h"

#include <unistd.h>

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

}  // namespace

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
