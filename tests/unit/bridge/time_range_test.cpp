// Dates after January 2038 must convert correctly on every architecture the daemon ships for,
// 32-bit ARM included (built with a 64-bit time_t): guest PIN-code schedules and log dumps reach
// that far, and a silently wrapped time_t would land them in 1901.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <ctime>

#include "bridge/log_dump.h"
#include "bridge/schedule_entry_handler.h"
#include "util/time_format.h"

namespace lokmar {
namespace {

class TimeRange : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(TimeRange, TimeTHoldsDatesPast2038) { EXPECT_GE(sizeof(std::time_t), 8u); }

TEST_F(TimeRange, ScheduleAndLogDatesPast2038ConvertExactly) {
    struct Case {
        std::int64_t unix_seconds;
        std::int64_t year;
        int month, day, hour, minute, second;
    } cases[] = {
        {2147483647, 2038, 1, 19, 3, 14, 7},    // the last second a 32-bit time_t holds
        {2147483648, 2038, 1, 19, 3, 14, 8},    // the first one it does not
        {2240611200, 2041, 1, 1, 0, 0, 0},
        {4102444799, 2099, 12, 31, 23, 59, 59},
        {1767225600, 2026, 1, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const bridge::LockDateTime lock = bridge::LocalLockDateTime(c.unix_seconds);
        EXPECT_EQ(lock.year, c.year - 2000) << c.unix_seconds;
        EXPECT_EQ(lock.month, c.month) << c.unix_seconds;
        EXPECT_EQ(lock.day, c.day) << c.unix_seconds;
        EXPECT_EQ(lock.hour, c.hour) << c.unix_seconds;
        EXPECT_EQ(lock.minute, c.minute) << c.unix_seconds;

        const bridge::LogDateTime log = bridge::LocalDateTime(c.unix_seconds);
        EXPECT_EQ(log, (bridge::LogDateTime{c.year, c.month, c.day, c.hour, c.minute, c.second})) << c.unix_seconds;
    }
}

TEST_F(TimeRange, TimeStampsPast2038AreWrittenWithTheirYear) {
    const auto t = timefmt::Clock::time_point(std::chrono::seconds(2240611200));
    EXPECT_EQ(timefmt::Rfc3339(t), "2041-01-01T00:00:00Z");
    EXPECT_EQ(timefmt::BackupStamp(t), "2041-01-01T00-00-00.000");
}

}  // namespace
}  // namespace lokmar
