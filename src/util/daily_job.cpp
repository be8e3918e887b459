#include "util/daily_job.h"

#include <ctime>

namespace lokmar {

using std::chrono::system_clock;

DailyJob::DailyJob(Executor& executor, int hour, int minute, std::function<void()> job,
                   std::chrono::milliseconds check_every, WallClock clock)
    : executor_(executor),
      hour_(hour),
      minute_(minute),
      job_(std::move(job)),
      check_every_(check_every),
      clock_(std::move(clock)),
      timer_(std::make_unique<Executor::Timer>(executor)) {}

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
    if (stopping_ || started_.exchange(true)) return;  // a stopped job stays stopped
    // The first run is fixed now, not whenever the executor gets to it.
    const auto first = NextRun(Now(), hour_, minute_);
    executor_.Post([this, first] {
        next_ = first;
        Check();
    });
}

void DailyJob::Stop() {
    stopping_ = true;
    // The timer goes on the executor; once that has stopped, nothing else can touch it.
    if (!executor_.Run([this] { timer_.reset(); })) timer_.reset();
}

void DailyJob::Check() {
    if (stopping_ || !timer_) return;
    const auto now = Now();
    if (now >= next_) {
        if (now - next_ < kMaxLateness) job_();
        // Never the same run twice, even when the clock was set back meanwhile.
        const auto done = next_;
        next_ = NextRun(now, hour_, minute_);
        if (next_ <= done) next_ = NextRun(done, hour_, minute_);
    } else if (next_ - now > std::chrono::hours(48)) {
        next_ = NextRun(now, hour_, minute_);  // the clock went back
    }
    if (stopping_ || !timer_) return;  // the job may have asked for the stop
    const auto until = std::max(next_ - Now(), system_clock::duration::zero());
    const auto wait = std::min<std::chrono::milliseconds>(
        check_every_, std::chrono::duration_cast<std::chrono::milliseconds>(until) + std::chrono::milliseconds(1));
    timer_->After(wait, [this] { Check(); });
}

}  // namespace lokmar
