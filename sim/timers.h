/*
 * Keeps jobs in a map ordered by due time and runs them one after another on a single thread,
 * which sleeps until the earliest is due. Adding a job wakes the thread to look again, as the new
 * one may come first. Destruction waits for a running job and drops those not yet started.
 */
#pragma once
// Delayed work on one thread of its own: what a slow lock does later, without sleeping in handlers.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "out.h"

namespace sim {

class Timers {
public:
    Timers() : thread_([this] { Run(); }) {}
    ~Timers() {
        {
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    void After(std::chrono::milliseconds delay, std::function<void()> job) {
        {
            std::lock_guard l(mu_);
            jobs_.emplace(Clock::now() + delay, std::move(job));
        }
        cv_.notify_all();
    }

private:
    void Run() {
        std::unique_lock l(mu_);
        while (!stop_) {
            if (jobs_.empty()) {
                cv_.wait(l);
                continue;
            }
            auto first = jobs_.begin();
            if (Clock::now() < first->first) {
                cv_.wait_until(l, first->first);
                continue;
            }
            auto job = std::move(first->second);
            jobs_.erase(first);
            // Released while the job runs, so a job may itself call After without deadlock.
            l.unlock();
            job();
            l.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    bool stop_ = false;
    // Declared last: the thread starts during construction and uses all the members above.
    std::thread thread_;
};

}  // namespace sim
