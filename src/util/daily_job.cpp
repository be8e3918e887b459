#include "util/daily_job.h"

#include <ctime>

namespace lokmar {

using std::chrono::system_clock;

DailyJob::DailyJob(int hour, int minute, std::function<void()> job, std::chrono::milliseconds check_every, WallClock clock)
    : hour_(hour), minute_(minute), job_(std::move(job)), check_every_(check_every), clock_(std::move(clock)) {}

DailyJob::~DailyJob() { Stop(); }

system_clock::time_point DailyJob::Now() const { return clock_ ? clock_() : system_clock::now(); }

system_clock::time_point DailyJob::NextRun(system_clock::time_point after, int hour, int minute) {
    const std::time_t t = system_clock::to_time_t(after);
    std::tm day{};
    localtime_r(&t, &day);
    for (int add_days = 0; add_days < 3; ++add_days) {
        std::tm want = day;
        want.tm_mday += add_days;
        want.tm_hour = hour;
        want.tm_min = minute;
        want.tm_sec = 0;
        want.tm_isdst = -1;  // whatever is in force on that day
        const std::time_t at = std::mktime(&want);
        if (at != -1 && system_clock::from_time_t(at) > after) return system_clock::from_time_t(at);
    }
    return after + std::chrono::hours(24);  // not reached with a sane time zone
}

void DailyJob::Start() {
    std::lock_guard l(mu_);
    if (thread_.joinable() || stopping_) return;  // a stopped job stays stopped
    thread_ = std::thread([this] { Loop(); });
}

void DailyJob::Stop() {
    {
        std::lock_guard l(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    runs_.JoinAll();
}

void DailyJob::Loop() {
    system_clock::time_point next = NextRun(Now(), hour_, minute_);
    std::unique_lock l(mu_);
    while (!stopping_) {
        const auto now = Now();
        if (now >= next) {
            if (now - next < kMaxLateness) runs_.Spawn(job_);
            // Never the same run twice, even when the clock was set back meanwhile.
            const auto done = next;
            next = NextRun(now, hour_, minute_);
            if (next <= done) next = NextRun(done, hour_, minute_);
            continue;
        }
        if (next - now > std::chrono::hours(48)) next = NextRun(now, hour_, minute_);  // the clock went back
        const auto wait = std::min<std::chrono::milliseconds>(
            check_every_, std::chrono::duration_cast<std::chrono::milliseconds>(next - now) + std::chrono::milliseconds(1));
        cv_.wait_for(l, wait, [&] { return stopping_; });
    }
}

}  // namespace lokmar
