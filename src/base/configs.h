#pragma once
// The application's configuration record and its file data/config.json under the work directory.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace lokmar {

// A fault in a configuration file and where it is, for the person who has to mend it.
struct ConfigProblem {
    std::string file;
    int line = 0;    // from 1; 0 when the fault has no one place (a file that cannot be read)
    int column = 0;  // from 1, in characters
    std::string what;
    // Something the daemon starts with but cannot do its work with, or a value it does not know:
    // reported, never refused.
    bool warning = false;

    // "file:line:column: what", or "file: what" without a place; "warning: " before what for a
    // warning.
    std::string Text() const;
};

// Shown instead of a secret wherever the record is reported.
inline constexpr const char* kSecretMask = "********";

struct Configs {
    std::string path;  // not serialised
    std::string InstanceAddress;
    std::string MqttServerURI;
    std::string MqttUsername;
    std::string MqttPassword;
    std::string MqttClientIDPrefix;
    std::string WorkDir;  // not serialised
    std::string LogFile;
    std::string LogLevel;
    std::string LogFormat;
    std::int32_t PollTimeSec = 0;
    std::string ServerURI;
    std::string SecurityKey;
    std::string ConfiguredAt;
    std::string ConfiguredBy;
    bool DebugMode = false;

    // Sets WorkDir and path; copies the defaults into place when the live file is missing.
    // Returns the copy error, empty on success.
    [[nodiscard]] Error Init(const std::string& work_dir);

    // Keys absent from the file keep their values; unknown keys are ignored; a value of the
    // wrong JSON type fails. Returns an error text, empty on success: one line per problem, each
    // naming the file, the line and column, and what was expected there.
    [[nodiscard]] Error LoadFromFile();
    // Checks `text`, read from `file`, as LoadFromFile does, and takes it into the record only when
    // it has no problem. Returns every problem found.
    [[nodiscard]] std::vector<ConfigProblem> Decode(const std::string& text, const std::string& file);
    // What the record, decoded from `text` (read from `file`), lacks for the daemon's work, and the
    // values it does not know: missing broker address, cloud address or key with the cloud side on,
    // unknown log level or format. In the order of the text.
    std::vector<ConfigProblem> Warnings(const std::string& text, const std::string& file) const;
    // Stamps configured_by/at and writes the compact form, owner-only.
    [[nodiscard]] Error SaveToFile();
    // Replaces the live file by a copy of the defaults (the record is not reloaded).
    [[nodiscard]] Error LoadDefaults();

    std::string GetDataDir() const;
    std::string GetDefaultDir() const;
    bool IsConfigured() const { return true; }

    // The 14 file keys in file order; secrets replaced by the mask when asked.
    nlohmann::ordered_json ToJson(bool mask_secrets) const;
    // Decodes the file keys present in `j` into this record (the same rules as LoadFromFile).
    [[nodiscard]] Error FromJson(const nlohmann::json& j);
    // "{path:... InstanceAddress:... DebugMode:true}" with the secrets masked; without the field
    // names "{data/config.json 1 ... true}".
    std::string LogString(bool with_names = true) const;
};

// What is wrong with a broker address, or "" when it is empty or tcp://host:port (or
// mqtt://host:port) with a port from 1 to 65535.
[[nodiscard]] Error BrokerAddressProblem(const std::string& uri);
// What is wrong with the cloud service's base address, or "" when it is empty or an http or https
// address with a host and no user information, query or fragment; a trailing "/" is dropped from
// `uri` then.
[[nodiscard]] Error ServiceAddressProblem(std::string& uri);

}  // namespace lokmar
