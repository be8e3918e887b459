/*
 * Silences the logger and gives a fuzz target files on disk for code that reads by path. The first
 * ScratchDir call makes the directory and registers its removal at exit; WriteScratch goes through
 * ScratchDir, so it needs no earlier set-up call.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace lokmar::fuzz {

void Quiet() {
    // Nothing below logs at panic level, so nothing is written at all.
    logx::SetLevel(logx::Level::Panic);
}

namespace {

std::string MakeScratch() {
    std::string base = "/dev/shm";
    if (!std::filesystem::is_directory(base)) {
        const char* tmp = std::getenv("TMPDIR");
        base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string templ = base + "/lokmar-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so templ holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return templ;
}

void RemoveScratch() {
    std::error_code ec;
    std::filesystem::remove_all(ScratchDir(), ec);
}

}  // namespace

const std::string& ScratchDir() {
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string* dir = [] {
        auto* d = new std::string(MakeScratch());
        std::atexit(RemoveScratch);
        return d;
    }();
    return *dir;
}

std::string WriteScratch(const std::string& name, std::string_view data) {
    const std::string path = ScratchDir() + "/" + name;
    // The name may hold directories: "db/Requests/list.json" needs db/Requests made first.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes, so a write that fails late still shows in the stream state tested next.
    out.close();
    if (!out) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

}  // namespace lokmar::fuzz
