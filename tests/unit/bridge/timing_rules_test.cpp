// The clock arithmetic behind the ticker, the heartbeat and the sweep: values from outside may sit
// anywhere in 64 bits, and none of them may wrap.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "bridge/cloud_session.h"
#include "util/saturating.h"

namespace lokmar {
namespace {

using namespace std::chrono;
using Clock = steady_clock;
// These two bounds serve as inputs and as expected results below, since a saturated result is
// exactly one of them.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Results that fit must stay exact right up to the edge. -1 - kMin is exactly kMax and kMax * -1
// is -kMax, one above kMin, while kMin * -1 would be one past kMax and is held there.
TEST(Saturating, StopsAtTheEndsOfTheRange) {
    // The last row sits just over the edge for a product: kMax / 1000 + 1 is 9223372036854776, and
    // a thousand times that exceeds kMax by 193, so it saturates although its sum and difference
    // are ordinary.
    struct Case {
        std::int64_t a, b, sum, difference, product;
    } cases[] = {
        {2, 3, 5, -1, 6},
        {kMax, 1, kMax, kMax - 1, kMax},
        {kMax, kMax, kMax, 0, kMax},
        {kMin, -1, kMin, kMin + 1, kMax},
        {kMin, 1, kMin + 1, kMin, kMin},
        {kMax, -1, kMax - 1, kMax, -kMax},
        {-1, kMin, kMin, kMax, kMax},
        {0, kMin, kMin, kMax, 0},
        {1'800'000'000, kMin, kMin + 1'800'000'000, kMax, kMin},
        {kMax / 1000 + 1, 1000, kMax / 1000 + 1001, kMax / 1000 + 1 - 1000, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat::Add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(sat::Sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ(sat::Mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    }
}

TEST(Saturating, LaterHoldsAtTheClocksLastPoint) {
    const Clock::time_point t{hours(24)};
    EXPECT_EQ(sat::Later(t, milliseconds(1500)), t + milliseconds(1500));
    EXPECT_EQ(sat::Later(t, milliseconds(0)), t);
    EXPECT_EQ(sat::Later(t, milliseconds(-5)), t) << "a negative step does not go back";
    EXPECT_EQ(sat::Later(t, milliseconds(kMax)), Clock::time_point::max());
    // As nanoseconds this step is 18446744073709000000, just under 2^64. Wrapped into a signed
    // 64-bit count it would be about -0.55 ms, a plausible looking time slightly before t instead
    // of a far one.
    EXPECT_EQ(sat::Later(t, milliseconds(18446744073709)), Clock::time_point::max()) << "beyond the clock's range in ns";
    EXPECT_EQ(sat::Later(Clock::time_point::max(), milliseconds(1)), Clock::time_point::max());
    // The cast drops the part below a millisecond, so one millisecond less surely fits. The sum
    // must then be exact, which shows that clamping does not start early.
    const milliseconds to_end = duration_cast<milliseconds>(Clock::time_point::max() - t);
    EXPECT_EQ(sat::Later(t, to_end - milliseconds(1)), t + (to_end - milliseconds(1)));
}

// Both ends are inclusive: 0 and 3,600,000 ms pass, 3,600,001 does not. 2147483648 would turn
// negative if it were narrowed to 32 bits.
TEST(Heartbeat, ZeroToAnHourIsAcceptedAndNothingElse) {
    struct Case {
        std::int64_t ms;
        bool accepted;
    } cases[] = {
        {0, true},       {1, true},        {30000, true},           {3'600'000, true},        {3'600'001, false},
        {-1, false},     {kMin, false},    {2147483648LL, false},   {18446744073709LL, false}, {kMax, false},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::HeartbeatAccepted(c.ms), c.accepted) << c.ms;
}

// The next tick is due + period while that is still ahead of now, otherwise now + period. With 30
// s and 95 s of delay, due + 30 s has passed, so the result is due + 125 s and not due + 120 s on
// the old grid.
TEST(Ticker, NextDeadlineIsOnePeriodOnAndNeverWrapsOrBunches) {
    const Clock::time_point due{hours(100)};
    struct Case {
        const char* what;
        milliseconds period;
        Clock::time_point now, next;
    } cases[] = {
        {"on time", 30s, due, due + 30s},
        {"a little late", 30s, due + 5s, due + 30s},
        {"ticks missed: dropped, not caught up", 30s, due + 95s, due + 125s},
        {"a millisecond period far behind", 1ms, due + 10s, due + 10s + 1ms},
        {"the longest heartbeat", milliseconds(3'600'000), due, due + 1h},
        {"a period beyond the clock", milliseconds(kMax), due, Clock::time_point::max()},
        {"a period in ns beyond the clock", milliseconds(18446744073709LL), due, Clock::time_point::max()},
    };
    for (const auto& c : cases) {
        const auto next = bridge::NextTick(due, c.period, c.now);
        EXPECT_EQ(next, c.next) << c.what;
        // The result must be strictly later than now; an equal one would be due again at once.
        EXPECT_GT(next, c.now) << c.what;
    }
}

// A deadline that has passed gives 0, and a distant one is cut to an hour. For a deadline two
// hours off, the end of one wait is therefore not yet the deadline, and the wait has to be worked
// out again.
TEST(Ticker, WaitsAreNeverNegativeAndAtMostAnHourAtATime) {
    const Clock::time_point now{hours(100)};
    EXPECT_EQ(bridge::TickerWait(now + 250ms, now), 250ms);
    EXPECT_EQ(bridge::TickerWait(now, now), 0ms);
    EXPECT_EQ(bridge::TickerWait(now - 1s, now), 0ms);
    EXPECT_EQ(bridge::TickerWait(now + 2h, now), duration_cast<milliseconds>(1h));
    EXPECT_EQ(bridge::TickerWait(Clock::time_point::max(), now), duration_cast<milliseconds>(1h));
}

}  // namespace
}  // namespace lokmar
