#pragma once
// Whole-number and clock arithmetic that stops at the ends of its range instead of wrapping: values
// from outside (time-outs, heartbeats, stored time stamps) may sit anywhere in 64 bits.
#include <chrono>
#include <cstdint>
#include <limits>

namespace lokmar::sat {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t Add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

constexpr std::int64_t Sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

constexpr std::int64_t Mul(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
    return r;
}

// `t + d` for a non-negative `d`, held at the clock's last point. `t` is a reading of the clock,
// never before its epoch.
inline std::chrono::steady_clock::time_point Later(std::chrono::steady_clock::time_point t, std::chrono::milliseconds d) {
    using namespace std::chrono;
    const auto end = steady_clock::time_point::max();
    if (d <= milliseconds::zero()) return t;
    // Compared in whole milliseconds, rounded down, so neither side can overflow.
    const milliseconds room = duration_cast<milliseconds>(end - t);
    if (d >= room) return end;
    return t + d;
}

}  // namespace lokmar::sat
