#include "app/configs.h"

#include <unistd.h>

#include <limits>

#include "app/file_util.h"
#include "app/log.h"
#include "util/json_limits.h"
#include "util/json_write.h"
#include "util/time_format.h"

namespace lokmar {
namespace {

constexpr mode_t kOwnerOnly = 0600;

std::string Masked(const std::string& secret) { return secret.empty() ? secret : kSecretMask; }

// null leaves a field as it was, as a missing key does.
std::string TakeString(const nlohmann::json& j, const char* key, std::string& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) return std::string("config: \"") + key + "\" must be a string";
    field = it->get<std::string>();
    return "";
}

std::string TakeInt32(const nlohmann::json& j, const char* key, std::int32_t& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    // An unsigned number counts as an integer too, and read as a signed one a large value wraps.
    const bool fits = (it->is_number_integer() && !it->is_number_unsigned() &&
                       it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
                      (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return std::string("config: \"") + key + "\" must be a 32-bit integer";
    field = it->is_number_unsigned() ? static_cast<std::int32_t>(it->get<std::uint64_t>())
                                     : static_cast<std::int32_t>(it->get<std::int64_t>());
    return "";
}

std::string TakeBool(const nlohmann::json& j, const char* key, bool& field) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_boolean()) return std::string("config: \"") + key + "\" must be true or false";
    field = it->get<bool>();
    return "";
}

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
    for (const auto& err : {TakeString(j, "instance_address", c.InstanceAddress),
                            TakeString(j, "mqtt_server_uri", c.MqttServerURI),
                            TakeString(j, "mqtt_server_username", c.MqttUsername),
                            TakeString(j, "mqtt_server_password", c.MqttPassword),
                            TakeString(j, "mqtt_client_id_prefix", c.MqttClientIDPrefix),
                            TakeString(j, "log_file", c.LogFile), TakeString(j, "log_level", c.LogLevel),
                            TakeString(j, "log_format", c.LogFormat), TakeInt32(j, "poll_time_sec", c.PollTimeSec),
                            TakeString(j, "server_uri", c.ServerURI), TakeString(j, "security_key", c.SecurityKey),
                            TakeString(j, "configured_at", c.ConfiguredAt),
                            TakeString(j, "configured_by", c.ConfiguredBy), TakeBool(j, "debug_mode", c.DebugMode)}) {
        if (!err.empty()) return err;
    }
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
