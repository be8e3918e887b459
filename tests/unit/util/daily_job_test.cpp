#include "util/daily_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "test_support.h"

namespace lokmar {
namespace {

using std::chrono::system_clock;
using Time = system_clock::time_point;

// Sets the process's time zone for one test and puts the old one back.
class TimeZone {
public:
    explicit TimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        had_ = std::getenv("TZ") != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

Time Utc(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return system_clock::from_time_t(timegm(&tm));
}

std::string Show(Time t) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

TEST(DailyJob, NextRunFollowsTheLocalClockAcrossDaylightSavingChanges) {
    struct Case {
        const char* tz;
        Time after;
        const char* want;  // UTC
    } cases[] = {
        {"UTC0", Utc(2026, 3, 10, 12, 0), "2026-03-11T00:01:00Z"},
        {"UTC0", Utc(2026, 3, 10, 0, 0, 59), "2026-03-10T00:01:00Z"},
        {"UTC0", Utc(2026, 3, 10, 0, 1, 0), "2026-03-11T00:01:00Z"},  // strictly after
        {"UTC0", Utc(2026, 12, 31, 23, 59), "2027-01-01T00:01:00Z"},
        // Central Europe: UTC+1 in winter, +2 from the last Sunday of March at 02:00.
        {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 3, 28, 11, 0), "2026-03-28T23:01:00Z"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 3, 28, 23, 1), "2026-03-29T22:01:00Z"},  // a 23-hour day
        {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 10, 24, 22, 1), "2026-10-25T23:01:00Z"},  // a 25-hour day
        // A zone that changes at midnight: 00:01 does not exist on 2026-03-08 (00:00 -> 01:00) and
        // the run moves with the jump; the next day is at 00:01 summer time again.
        {"AAA3BBB,M3.2.0/0,M11.1.0/0", Utc(2026, 3, 8, 3, 1), "2026-03-09T02:01:00Z"},
        // Falling back at midnight: 23:00-24:00 of Oct 31 happen twice, 00:01 of Nov 1 once.
        {"AAA3BBB,M3.2.0/0,M11.1.0/0", Utc(2026, 10, 31, 12, 0), "2026-11-01T03:01:00Z"},
    };
    for (const auto& c : cases) {
        TimeZone tz(c.tz);
        EXPECT_EQ(Show(DailyJob::NextRun(c.after, 0, 1)), c.want) << c.tz << " after " << Show(c.after);
    }
    TimeZone tz("AAA3BBB,M3.2.0/0,M11.1.0/0");
    const Time skipped = DailyJob::NextRun(Utc(2026, 3, 7, 15, 0), 0, 1);
    EXPECT_TRUE(skipped == Utc(2026, 3, 8, 2, 1) || skipped == Utc(2026, 3, 8, 3, 1)) << Show(skipped);
}

// Drives a job with a wall clock the test sets; each step waits until the scheduler has looked at
// the new time twice, so it has acted on it.
class FakeClockJob : public ::testing::Test {
protected:
    void Set(Time t) {
        now_ = t.time_since_epoch().count();
        const int seen = reads_;
        ASSERT_TRUE(test::WaitUntil([&] { return reads_ >= seen + 2; }));
    }
    Time Local(int y, int mo, int d, int h, int mi, int s = 0) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return system_clock::from_time_t(std::mktime(&tm));
    }

    std::atomic<system_clock::rep> now_{0};
    std::atomic<int> reads_{0};
    std::atomic<int> runs_{0};
    Executor executor_{1};
    std::atomic<bool> ran_elsewhere_{false};
    DailyJob job_{executor_, 0, 1,
                  [this] {
                      if (!executor_.OnExecutor()) ran_elsewhere_ = true;
                      ++runs_;
                  },
                  std::chrono::milliseconds(1), [this] {
                      ++reads_;
                      return Time(system_clock::duration(now_.load()));
                  }};
};

TEST_F(FakeClockJob, RunsOnceADayAndNeverTwiceForOneDayWhateverTheClockDoes) {
    now_ = Local(2026, 6, 1, 0, 0, 59).time_since_epoch().count();
    job_.Start();
    Set(Local(2026, 6, 1, 0, 0, 59));
    EXPECT_EQ(runs_, 0);
    Set(Local(2026, 6, 1, 0, 1, 0));
    ASSERT_TRUE(test::WaitUntil([&] { return runs_ == 1; }));
    Set(Local(2026, 6, 1, 0, 1, 30));
    Set(Local(2026, 5, 31, 23, 59, 0));  // set back over the run
    Set(Local(2026, 6, 1, 0, 1, 0));
    EXPECT_EQ(runs_, 1) << "the same day's run happens once";
    Set(Local(2026, 6, 2, 0, 1, 5));
    ASSERT_TRUE(test::WaitUntil([&] { return runs_ == 2; }));
    // Jumped forward far over a run: skipped like a day the hub was off; the next one happens.
    Set(Local(2026, 6, 4, 6, 0, 0));
    EXPECT_EQ(runs_, 2);
    Set(Local(2026, 6, 5, 0, 1, 0));
    ASSERT_TRUE(test::WaitUntil([&] { return runs_ == 3; }));
    // Set back by a year: runs at the next 00:01 of that time, not a year later.
    Set(Local(2025, 6, 5, 0, 0, 0));
    Set(Local(2025, 6, 5, 0, 1, 0));
    ASSERT_TRUE(test::WaitUntil([&] { return runs_ == 4; }));
    job_.Stop();
    EXPECT_FALSE(ran_elsewhere_) << "the job runs on the executor it was given";
}

TEST_F(FakeClockJob, StopEndsTheSchedulerForGood) {
    now_ = Local(2026, 6, 1, 12, 0).time_since_epoch().count();
    job_.Start();
    job_.Stop();
    job_.Start();
    now_ = Local(2026, 6, 2, 0, 1).time_since_epoch().count();
    const int seen = reads_;
    EXPECT_FALSE(test::WaitUntil([&] { return reads_ > seen; }, std::chrono::milliseconds(100)));
    EXPECT_EQ(runs_, 0);
}

}  // namespace
}  // namespace lokmar
