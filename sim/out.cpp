/*
 * Writes the simulator's events as whole lines on standard output, and holds small helpers for
 * text, time and random ids. Each event line gets its label and colour from its side, and failures
 * are counted on the way. One mutex covers all writing, so threads cannot mix their lines. The
 * colour switch is read without it and has to be set before other threads print.
 */
#include "out.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>

namespace sim {
namespace {

std::mutex g_mu;
bool g_colour = false;
std::atomic<int> g_failures{0};

struct Style {
    const char* label;
    const char* colour;
};

// Every label is five characters wide, so the texts after them line up.
Style StyleOf(Side side) {
    switch (side) {
        case Side::Cloud: return {"cloud", "\033[36m"};
        case Side::Hub: return {"hub  ", "\033[33m"};
        case Side::Lock: return {"lock ", "\033[35m"};
        case Side::Ok: return {"ok   ", "\033[32m"};
        case Side::Fail: return {"FAIL ", "\033[1;31m"};
        case Side::Note: return {"     ", "\033[2m"};
        case Side::Sim: break;
    }
    return {"sim  ", "\033[34m"};
}

}  // namespace

namespace out {

void UseColour(bool on) { g_colour = on; }

void Line(Side side, const std::string& text) {
    // Counted before the mutex is taken, which is why the counter is atomic.
    if (side == Side::Fail) ++g_failures;
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    // Fills a struct of the caller's own, where localtime would share one between threads.
    localtime_r(&t, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    const Style s = StyleOf(side);
    std::lock_guard l(g_mu);
    if (g_colour)
        std::cout << "\033[2m" << stamp << "\033[0m " << s.colour << s.label << "\033[0m " << text << "\n";
    else
        std::cout << stamp << " " << s.label << " " << text << "\n";
    std::cout.flush();
}

void Plain(const std::string& text) {
    std::lock_guard l(g_mu);
    std::cout << text << "\n";
    std::cout.flush();
}

int Failures() { return g_failures; }

std::string Bold(const std::string& text) { return g_colour ? "\033[1m" + text + "\033[0m" : text; }
std::string Dim(const std::string& text) { return g_colour ? "\033[2m" + text + "\033[0m" : text; }

}  // namespace out

std::string Printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Skips to the letter that ends the sequence, and the loop's own step passes that letter:
        // a red "hi" comes out as "hi". A sequence with no closing letter takes the rest of the
        // text with it.
        if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
            continue;
        }
        // Newlines and tabs become "?" too, so the text stays on one line. Bytes from 0x80 up pass
        // unchanged, which keeps UTF-8 whole.
        out.push_back(c < 0x20 || c == 0x7f ? '?' : text[i]);
    }
    return out;
}

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string LocalTime(std::int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string RandomHex(int bytes) {
    static std::mutex mu;
    static std::random_device rd;
    static const char digits[] = "0123456789abcdef";
    std::lock_guard l(mu);
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        // One byte gives two digits, high half first: 0x3f becomes "3f".
        const unsigned v = rd() & 0xff;
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

std::string ShortId(const std::string& id) { return id.size() > 8 ? id.substr(0, 8) + "…" : id; }

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace sim
