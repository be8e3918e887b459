#pragma once
// Runs a job once a day at a fixed local wall-clock time, on an executor: the checks are a timer
// there and the job runs there too, so it must not wait. The wall clock is read afresh on every
// check, so daylight-saving changes and clock jumps move the next run with it.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "util/executor.h"

namespace lokmar {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class DailyJob {
public:
    // `check_every` bounds how late a clock jump is noticed. `clock` null: the system clock.
    DailyJob(Executor& executor, int hour, int minute, std::function<void()> job, std::chrono::milliseconds check_every,
             WallClock clock = nullptr);
    ~DailyJob();
    DailyJob(const DailyJob&) = delete;
    DailyJob& operator=(const DailyJob&) = delete;

    // Safe from any thread.
    void Start();
    // Ends the schedule for good; a run under way ends first. Safe from any thread but the
    // executor's.
    void Stop();

    // The first time strictly after `after` at which the local clock shows hour:minute:00. On a day
    // whose local time skips that minute, the moment the clock jumps over it.
    static std::chrono::system_clock::time_point NextRun(std::chrono::system_clock::time_point after, int hour, int minute);

    // A run is late by more than this when the clock jumped over its minute (or the hub slept): it
    // is skipped, as a run missed while the hub was off is.
    static constexpr std::chrono::hours kMaxLateness{1};

private:
    void Check();  // on the executor
    std::chrono::system_clock::time_point Now() const;

    Executor& executor_;
    const int hour_, minute_;
    const std::function<void()> job_;
    const std::chrono::milliseconds check_every_;
    const WallClock clock_;
    std::atomic<bool> started_{false};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Executor::Timer> timer_;  // on the executor
    std::chrono::system_clock::time_point next_{};  // on the executor
};

}  // namespace lokmar
