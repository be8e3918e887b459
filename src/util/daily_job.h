#pragma once
// Runs a job once a day at a fixed local wall-clock time. The wall clock is read afresh on every
// check, so daylight-saving changes and clock jumps move the next run with it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "util/task_group.h"

namespace lokmar {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class DailyJob {
public:
    // `check_every` bounds how late a clock jump is noticed. `clock` null: the system clock.
    DailyJob(int hour, int minute, std::function<void()> job, std::chrono::milliseconds check_every, WallClock clock = nullptr);
    ~DailyJob();
    DailyJob(const DailyJob&) = delete;
    DailyJob& operator=(const DailyJob&) = delete;

    void Start();
    // Ends the scheduler for good and waits for runs still going.
    void Stop();

    // The first time strictly after `after` at which the local clock shows hour:minute:00. On a day
    // whose local time skips that minute, the moment the clock jumps over it.
    static std::chrono::system_clock::time_point NextRun(std::chrono::system_clock::time_point after, int hour, int minute);

    // A run is late by more than this when the clock jumped over its minute (or the hub slept): it
    // is skipped, as a run missed while the hub was off is.
    static constexpr std::chrono::hours kMaxLateness{1};

private:
    void Loop();
    std::chrono::system_clock::time_point Now() const;

    const int hour_, minute_;
    const std::function<void()> job_;
    const std::chrono::milliseconds check_every_;
    const WallClock clock_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread thread_;
    TaskGroup runs_;
};

}  // namespace lokmar
