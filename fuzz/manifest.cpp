// The application manifest file, read afresh for every manifest request from the hub. A decoded
// manifest saved and loaded again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_support.h"
#include "router/manifest.h"
#include "util/json_write.h"

namespace {

using namespace lokmar;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "manifest: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::WriteScratch("defaults/app-manifest.json", text);
    Manifest m;
    if (!m.LoadFromFile(path).empty()) return 0;

    (void)m.GetAppConfig("security_key");
    (void)m.GetUIBlock("header");
    (void)m.GetButton("reconnect");
    std::string first;
    try {
        first = json::Compact(m.ToJson());
    } catch (const json::WriteError&) {
        return 0;  // not every decoded value can be written: the save reports it
    }
    const std::string saved = fuzz::ScratchDir() + "/defaults/saved.json";
    if (!m.SaveToFile(saved).empty()) Fail("a decoded manifest could not be saved");
    Manifest again;
    if (!again.LoadFromFile(saved).empty()) Fail("a saved manifest does not load");
    if (json::Compact(again.ToJson()) != first) Fail("a manifest changed on its way through the file");
    return 0;
}
