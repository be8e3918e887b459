/*
 * Runs each function on a thread of its own and keeps that thread in a list with a shared done
 * flag, so that Spawn can join the finished ones and JoinAll the rest.
 */
#pragma once
// Short-lived tasks that are started and forgotten, but can all be waited for at shutdown.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace lokmar {

class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { JoinAll(); }

    void Spawn(std::function<void()> fn) {
        std::lock_guard l(mu_);
        ReapLocked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::thread([fn = std::move(fn), done] {
                              fn();
                              *done = true;
                          }),
                          done});
    }

    // Swaps the list out under the lock and joins without it, so a running task that calls Spawn
    // is not blocked; what it adds then is not waited for by this call.
    void JoinAll() {
        std::list<Task> all;
        {
            std::lock_guard l(mu_);
            all.swap(tasks_);
        }
        for (auto& t : all)
            if (t.thread.joinable()) t.thread.join();
    }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Needs mu_ held. The flag is set after fn returns, so the join waits only for the thread's
    // exit.
    void ReapLocked() {
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (*it->done) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::list<Task> tasks_;
};

}  // namespace lokmar
