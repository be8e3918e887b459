#include "util/time_format.h"

#include <cstdio>
#include <ctime>

namespace lokmar::timefmt {
namespace {

struct Parts {
    std::tm tm{};
    int millis = 0;
};

Parts Split(Clock::time_point t, bool utc) {
    const auto since = t.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    Parts p;
    p.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    if (utc)
        gmtime_r(&tt, &p.tm);
    else
        localtime_r(&tt, &p.tm);
    return p;
}

// Writes `v` (0 <= v < 10^width) as `width` digits at `p`; returns the end.
char* Digits(char* p, int v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    return p + width;
}

// Laid out by hand: it runs for every log line, where a printf costs more than the rest of the line.
// The clock spans the years 1678 to 2261, always four digits.
std::string DateTime(const std::tm& tm, char date_time_sep, char time_sep) {
    char buf[19];
    char* p = Digits(buf, tm.tm_year + 1900, 4);
    *p++ = '-';
    p = Digits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = Digits(p, tm.tm_mday, 2);
    *p++ = date_time_sep;
    p = Digits(p, tm.tm_hour, 2);
    *p++ = time_sep;
    p = Digits(p, tm.tm_min, 2);
    *p++ = time_sep;
    p = Digits(p, tm.tm_sec, 2);
    return std::string(buf, p);
}

// ".999" style: up to three digits, trailing zeros dropped, nothing at all for a whole second.
std::string TrimmedMillis(int millis) {
    if (millis == 0) return "";
    char buf[4] = {'.'};
    Digits(buf + 1, millis, 3);
    std::string s(buf, sizeof buf);
    while (s.back() == '0') s.pop_back();
    return s;
}

std::string Zone(const std::tm& tm) {
    long off = tm.tm_gmtoff;
    if (off == 0) return "Z";
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char buf[24];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    return buf;
}

}  // namespace

std::string LogText(Clock::time_point t) {
    const Parts p = Split(t, false);
    return DateTime(p.tm, 'T', ':') + TrimmedMillis(p.millis);
}

std::string LogJson(Clock::time_point t) {
    const Parts p = Split(t, false);
    return DateTime(p.tm, ' ', ':') + TrimmedMillis(p.millis);
}

std::string HubCtime(Clock::time_point t) {
    const Parts p = Split(t, false);
    return DateTime(p.tm, 'T', ':') + TrimmedMillis(p.millis) + Zone(p.tm);
}

std::string Rfc3339(Clock::time_point t) {
    const Parts p = Split(t, false);
    return DateTime(p.tm, 'T', ':') + Zone(p.tm);
}

std::string BackupStamp(Clock::time_point t) {
    const Parts p = Split(t, true);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", p.millis);
    return DateTime(p.tm, 'T', '-') + ms;
}

}  // namespace lokmar::timefmt
