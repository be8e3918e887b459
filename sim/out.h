#pragma once
// What the simulator prints: one line per event, with the time, the side it happened on, and
// colour when the output is a terminal. Lines from every thread come out whole.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum class Side { Sim, Cloud, Hub, Lock, Ok, Fail, Note };

namespace out {
void UseColour(bool on);
void Line(Side side, const std::string& text);
// The time-stamp-free text a person reads when the console starts.
void Plain(const std::string& text);
// Number of Fail lines printed so far.
int Failures();
std::string Bold(const std::string& text);
std::string Dim(const std::string& text);
}  // namespace out

// Text from a peer, fit for a terminal: escape sequences removed, other control characters shown as "?".
std::string Printable(const std::string& text);

std::int64_t UnixNow();
// "2024-05-17 08:03:09" in local time.
std::string LocalTime(std::int64_t unix_seconds);
// A random lower-case hexadecimal text of `bytes` bytes.
std::string RandomHex(int bytes);
// "3f2a91c0…" for a long id, so lines stay short.
std::string ShortId(const std::string& id);
long MsSince(Clock::time_point t);

}  // namespace sim
