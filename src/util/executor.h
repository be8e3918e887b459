#pragma once
// One thread that runs posted work in turn, and timers that run work on it later. Whoever owns the
// state the work touches owns the executor: nothing else touches that state, so it needs no locks.
// It drives an Asio io_context, so that network I/O owned by the same code (Context) completes on
// the same thread as its posts and timers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace boost::asio {
class io_context;
}

namespace lokmar {

class Executor {
public:
    // Told what a piece of work that threw said, on the executor.
    using FailureReport = std::function<void(const std::string& what)>;

    // At most `max_queued` bounded posts wait at a time (PostBounded). Work that throws (a post, a
    // timer, an I/O completion) is dropped and reported to `on_failure` (standard error when none
    // is given); the work after it runs as usual. Whoever started an operation that must end in an
    // answer catches its own failures: this only keeps the loop alive.
    explicit Executor(std::size_t max_queued, FailureReport on_failure = nullptr);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Runs `fn` on the executor, after the work posted before it. Dropped once stopped.
    void Post(std::function<void()> fn);
    // Like Post, but refuses (false) while `max_queued` bounded posts are still waiting: work that
    // arrives faster than it can run must not grow the queue without end.
    [[nodiscard]] bool PostBounded(std::function<void()> fn);
    // Runs `fn` on the executor once `delay` has passed; a stop before then drops it. Safe from any
    // thread.
    void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs `fn` on the executor and waits for it; runs it at once when called on the executor.
    // False when the executor stopped before running it, or when `fn` threw (reported as above;
    // called on the executor, the exception goes on to the caller).
    bool Run(const std::function<void()>& fn);

    // A delayed task, cancelled by Cancel or when the executor stops. Create, arm and cancel it on
    // the executor only. It may outlive its executor: once that has stopped, it is never armed.
    class Timer {
    public:
        explicit Timer(Executor& ex);
        ~Timer();
        Timer(const Timer&) = delete;
        Timer& operator=(const Timer&) = delete;
        // Runs `fn` after `delay` unless cancelled or re-armed first. A delay past the clock's end
        // waits for ever.
        void After(std::chrono::milliseconds delay, std::function<void()> fn);
        void Cancel();
        bool Armed() const;

    private:
        struct Impl;
        std::shared_ptr<Impl> impl_;
    };

    // The loop itself, for asynchronous I/O whose completions run on the executor. Such operations
    // are dropped, never completed, once it has stopped.
    boost::asio::io_context& Context();

    bool OnExecutor() const { return std::this_thread::get_id() == thread_id_.load(); }
    // Ends the thread; work still queued or waiting is dropped, never run. Safe from any thread but
    // the executor's own, and more than once; posts afterwards are dropped too.
    void Stop();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with timers, which may outlive a stop
    const std::size_t max_queued_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::thread::id> thread_id_;
    std::thread thread_;
};

}  // namespace lokmar
