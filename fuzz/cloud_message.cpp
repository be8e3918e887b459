// A command text from the cloud, read by key path the way the bridge's commands read it, with the
// number conversions that follow. Where the text is JSON, the reader must agree with a full parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/log_dump.h"
#include "bridge/schedule_entry_handler.h"
#include "cloud/cloud_message.h"
#include "fuzz_support.h"
#include "util/json_limits.h"

namespace {

using namespace lokmar;
using Path = std::initializer_list<std::string_view>;

[[noreturn]] void Fail(const char* what, std::string_view key) {
    std::fprintf(stderr, "cloud key-path reader: %s at key \"%.*s\"\n", what, static_cast<int>(key.size()), key.data());
    std::abort();
}

// The value a full parse finds at `path`, or nullptr when a step is missing or not an object.
const nlohmann::json* At(const nlohmann::json& doc, Path path) {
    const nlohmann::json* v = &doc;
    for (const auto key : path) {
        if (!v->is_object()) return nullptr;
        const auto it = v->find(std::string(key));
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

void Check(std::string_view text, const nlohmann::json& doc, Path path) {
    const auto raw = cloud::ReadRaw(text, path);
    bool ok = false;
    const std::int64_t n = cloud::ReadInt(text, path, &ok);
    const bool b = cloud::ReadBool(text, path);
    if (cloud::ReadString(text, path) != raw.value_or("")) Fail("ReadString differs from ReadRaw", *path.begin());
    if (!raw && (ok || b)) Fail("a missing value read as present", *path.begin());

    const nlohmann::json* want = doc.is_discarded() ? nullptr : At(doc, path);
    if (!want) {
        if (raw) Fail("a value found that a full parse does not have", *(path.end() - 1));
        return;
    }
    if (!raw) Fail("a value a full parse has was not found", *(path.end() - 1));
    if (b != (want->is_boolean() && want->get<bool>())) Fail("ReadBool disagrees with the parse", *(path.end() - 1));
    if (want->is_string()) {
        // The raw text of a string is its characters between the quotes, escapes as written.
        const auto back = nlohmann::json::parse("\"" + *raw + "\"", nullptr, false);
        if (back.is_discarded() || back != *want) Fail("the string read differs from the parse", *(path.end() - 1));
    } else if (want->is_number_integer() && raw->find_first_of(".eE") == std::string::npos) {
        const bool fits = !want->is_number_unsigned() || want->get<std::uint64_t>() <= INT64_MAX;
        if (fits && (!ok || n != want->get<std::int64_t>())) Fail("the integer read differs from the parse", *(path.end() - 1));
    } else if (!want->is_string() && !want->is_number()) {
        const auto back = nlohmann::json::parse(*raw, nullptr, false);
        if (back.is_discarded() || back != *want) Fail("the value's text differs from the parse", *(path.end() - 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The WebSocket's edge: a larger message closes the connection instead.
    if (size > json::kMaxMessageBytes) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto doc = nlohmann::json::parse(text, nullptr, false);

    Check(text, doc, {"message", "task"});
    Check(text, doc, {"resp_to"});
    Check(text, doc, {"timeout"});
    for (const char* key : {"address", "device_type", "from", "to", "heartbeat", "lines", "lockState", "pin", "slot",
                            "start", "end", "user_id"})
        Check(text, doc, {"message", "parameters", key});

    // The conversions the commands apply to what they read.
    const std::int64_t from = cloud::ReadInt(text, {"message", "parameters", "from"});
    const std::int64_t to = cloud::ReadInt(text, {"message", "parameters", "to"});
    const auto a = bridge::LocalDateTime(from);
    const auto b = bridge::LocalDateTime(to);
    (void)(a < b);
    (void)bridge::LocalLockDateTime(cloud::ReadInt(text, {"message", "parameters", "start"}));
    (void)bridge::LocalLockDateTime(cloud::ReadInt(text, {"message", "parameters", "end"}));
    return 0;
}
