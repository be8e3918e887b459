// The store's two documents as files on disk (the daemon's own, but a disk can hold anything):
// read through the store, decoded into the records, and a decoded record written back and read
// again, which must give the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "store/document_store.h"
#include "store/records.h"
#include "util/json_write.h"

namespace {

using namespace lokmar;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "store records: %s\n", what);
    std::abort();
}

template <typename Record>
void RoundTrip(store::DocumentStore& db, const char* resource, const Record& first) {
    // Written the store's way, read back, decoded again: the same text must come out.
    const std::string written = json::Indented(first.ToJson(), "\t");
    if (!db.Write(store::kRequestsCollection, resource, first.ToJson()).empty()) Fail("write failed");
    store::Json again;
    if (!db.Read(store::kRequestsCollection, resource, &again).ok()) Fail("a written record does not read back");
    Record second;
    if (!second.FromJson(again).empty()) Fail("a written record does not decode");
    if (json::Indented(second.ToJson(), "\t") != written) Fail("a record changed on its way through the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string root = fuzz::ScratchDir() + "/db";
    // A fresh directory per input: a file that does not decode is moved aside by the store.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    fuzz::WriteScratch("db/Requests/list.json", text);
    fuzz::WriteScratch("db/Requests/system.json", text);
    store::DocumentStore db(root);

    store::AllRequests all;
    if (store::ReadRequests(db, &all).ok()) {
        RoundTrip(db, store::kListResource, all);
        // The bridge writes the list's text straight from the records.
        if (all.ToText() != json::Indented(all.ToJson(), "\t")) Fail("the list's text differs from its value's");
    }
    store::SystemRecord sys;
    if (store::ReadSystem(db, &sys).ok()) RoundTrip(db, store::kSystemResource, sys);

    // The read-change-write path the bridge takes for every event, over the same text.
    fuzz::WriteScratch("db/Requests/list.json", text);
    (void)store::UpdateRequests(db, [](store::AllRequests& r) {
        store::Append(r.CmdLockGet, store::CmdLockGetEntry{});
        return false;
    });
    return 0;
}
