#pragma once
// What /proc tells about a process: CPU time, bytes it made the kernel write to storage, threads,
// and memory (resident and proportional share).
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace lokmar::bench {

inline std::string ProcPath(int pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// User plus system CPU seconds of the whole process (every thread); -1 when unreadable.
inline double CpuSeconds(int pid) {
    std::ifstream in(ProcPath(pid, "stat"));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return -1;
    std::istringstream fields(all.substr(close + 2));
    std::string skip;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int f = 3; f < 14; ++f) fields >> skip;
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The number after "key:" in a "key: value [kB]" file; -1 when absent.
inline long long KeyedNumber(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    return -1;
}

// Bytes whose writing reached (or will reach) the storage layer: those dirtied, less those of files
// truncated or removed before they were written out.
inline long long WriteBytes(int pid) {
    const std::string io = ProcPath(pid, "io");
    return KeyedNumber(io, "write_bytes") - KeyedNumber(io, "cancelled_write_bytes");
}
inline long long Threads(int pid) { return KeyedNumber(ProcPath(pid, "status"), "Threads"); }
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

inline long long RssKb(int pid) { return KeyedNumber(ProcPath(pid, "status"), "VmRSS"); }

struct Memory {
    long long rss_kb = -1, pss_kb = -1, anon_kb = -1;  // anonymous: heap and stacks, not mapped files
};

inline Memory MemoryOf(int pid) {
    const std::string rollup = ProcPath(pid, "smaps_rollup");
    return {KeyedNumber(rollup, "Rss"), KeyedNumber(rollup, "Pss"), KeyedNumber(rollup, "Anonymous")};
}

}  // namespace lokmar::bench
