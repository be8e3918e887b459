// The log dump's reader over the application's own log file: the time stamp of every line (text
// lines with or without colour codes, JSON lines), and the selection of lines from a file, which
// must select exactly the lines whose own stamps fall in the window.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/log_dump.h"
#include "fuzz_support.h"

namespace {

using namespace lokmar;
using bridge::LogDateTime;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "log time stamps: %s\n", what);
    std::abort();
}

// The window the dump is asked for: from 2020 to the end of 2029.
const LogDateTime kFrom{2020, 1, 1, 0, 0, 0};
const LogDateTime kTo{2029, 12, 31, 23, 59, 59};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::Quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The lines as the selection splits them: at each line feed; nothing after a final one.
    std::vector<std::string_view> selected;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        const auto t = bridge::LineTimestamp(line);
        const auto plain = bridge::GetDateFromLine(line);
        if (!plain.ok() && plain.error() != bridge::kNoDateError) Fail("GetDateFromLine failed for another reason");
        if (t && !(*t < kFrom) && !(kTo < *t)) selected.push_back(line);
    }
    std::string want_all;
    for (const auto line : selected) want_all.append("\n").append(line);
    std::string want_last;
    for (std::size_t i = selected.size() > 2 ? selected.size() - 2 : 0; i < selected.size(); ++i)
        want_last.append("\n").append(selected[i]);

    const std::string path = fuzz::WriteScratch("app.log", text);
    std::string excerpt;
    std::size_t count = 0;
    if (!bridge::SelectLogLines(path, kFrom, kTo, 0, &excerpt, &count).empty()) Fail("the log file was not read");
    if (excerpt != want_all || count != selected.size()) Fail("the selection differs from the lines' own stamps");
    if (!bridge::SelectLogLines(path, kFrom, kTo, 2, &excerpt, &count).empty()) Fail("the log file was not read");
    if (excerpt != want_last) Fail("the last two selected lines differ");
    (void)bridge::compressString(excerpt);
    return 0;
}
