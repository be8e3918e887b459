#include "cloud/cloud_message.h"

#include <chrono>

#include "util/json_read.h"
#include "util/json_write.h"

namespace lokmar::cloud {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::optional<std::string> ReadRaw(std::string_view text, std::initializer_list<std::string_view> path) {
    const auto v = json::RawDocument(text).Find(path);
    if (!v) return std::nullopt;
    return std::string(v->Text());
}

std::string ReadString(std::string_view text, std::initializer_list<std::string_view> path) {
    return json::RawDocument(text).String(path);
}

std::int64_t ReadInt(std::string_view text, std::initializer_list<std::string_view> path, bool* ok) {
    return json::RawDocument(text).Int(path, ok);
}

bool ReadBool(std::string_view text, std::initializer_list<std::string_view> path) {
    return json::RawDocument(text).Bool(path);
}

Command::Command(std::string received)
    : text(std::move(received)),
      doc(text),
      task(doc.String({"message", "task"})),
      resp_to(doc.String({"resp_to"})),
      timeout(doc.Int({"timeout"})) {}

std::optional<std::string> Command::Param(std::string_view key) const {
    const auto v = doc.Find({"message", "parameters", key});
    if (!v) return std::nullopt;
    return std::string(v->Text());
}

std::int64_t NowUnix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Json LockInfo::ToJson() const {
    Json v = Json::object();
    v["name"] = Name;
    v["room"] = Room;
    v["id"] = ID;
    v["address"] = Address;
    v["channel"] = Channel;
    v["lockState"] = LockState;
    v["batteryPercentage"] = BatteryPercentage;
    v["timestamp"] = Timestamp;
    return v;
}

Json UserCodeData::ToJson() const {
    Json v = Json::object();
    v["alias"] = Alias;
    v["slot"] = Slot;
    v["user_id"] = UserID;
    v["user_status"] = UserStatus;
    return v;
}

Json CloudResponse::ToJson() const {
    Json message = Json::object();
    message["task"] = Task;
    message["code"] = Code;
    message["reason"] = Reason;
    if (Data) message["data"] = *Data;
    Json v = Json::object();
    v["corid"] = Corid;
    v["timeout"] = Timeout;
    v["timestamp"] = Timestamp;
    v["message"] = std::move(message);
    return v;
}

std::string CloudResponse::Serialize() const { return json::Indented(ToJson(), "    "); }

std::string CloudResponse::SerializeCompact() const { return json::Compact(ToJson()); }

Json SocketResponseMessage::ToJson() const {
    Json message = Json::object();
    message["task"] = Task;
    message["code"] = Code;
    message["reason"] = Reason;
    Json v = Json::object();
    v["corid"] = Corid;
    v["message"] = std::move(message);
    return v;
}

std::string SocketResponseMessage::Serialize() const { return json::Indented(ToJson(), "    "); }

std::string LoggableText(const std::string& text) {
    // Nothing to hide and nothing to copy without the key's letters, written plain or escaped.
    if (text.find("pin") == std::string::npos && text.find("\\u") == std::string::npos) return text;
    auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return text.find("pin") == std::string::npos ? text : "(unreadable message not logged)";
    auto msg = doc.find("message");
    if (msg == doc.end() || !msg->is_object()) return text;
    auto params = msg->find("parameters");
    if (params == msg->end() || !params->is_object() || !params->contains("pin")) return text;
    (*params)["pin"] = "****";
    return doc.dump();
}

}  // namespace lokmar::cloud
