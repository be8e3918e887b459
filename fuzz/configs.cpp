// data/config.json as the daemon reads it at start: a file that must decode or be refused, never
// crash the process. A decoded record saved and loaded again must be the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/configs.h"
#include "fuzz_support.h"

namespace {

using namespace lokmar;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "configs: %s\n", what);
    std::abort();
}

// Everything the file carries but the stamps SaveToFile renews.
nlohmann::ordered_json Comparable(const Configs& c) {
    auto j = c.ToJson(false);
    j.erase("configured_at");
    j.erase("configured_by");
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Configs c;
    c.WorkDir = fuzz::ScratchDir();
    c.path = fuzz::WriteScratch("data/config.json", text);
    if (!c.LoadFromFile().empty()) return 0;

    (void)c.LogString(true);
    (void)c.LogString(false);
    (void)c.ToJson(true);
    if (!c.SaveToFile().empty()) Fail("a decoded record could not be saved");
    Configs again;
    again.path = c.path;
    if (!again.LoadFromFile().empty()) Fail("a saved record does not load");
    if (Comparable(again) != Comparable(c)) Fail("a record changed on its way through the file");
    return 0;
}
