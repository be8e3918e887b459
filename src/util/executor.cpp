#include "util/executor.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "util/saturating.h"

namespace lokmar {

using SteadyClock = std::chrono::steady_clock;

// A queue and a timer table under one mutex, and a condition variable the thread sleeps on. Work the
// executor hands itself costs no system call, and a wake from another thread costs at most one.
struct Executor::Impl {
    using Key = std::pair<SteadyClock::time_point, std::uint64_t>;  // deadline, then arming order

    std::mutex mu;
    std::condition_variable wake;
    std::deque<std::function<void()>> ready;
    std::map<Key, std::function<void()>> timers;
    std::uint64_t armings = 0;
    bool leaving = false;  // under mu: the thread is to leave its loop

    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};  // the thread has left the loop and queued work was dropped

    void Push(std::function<void()> fn) {
        {
            std::lock_guard l(mu);
            ready.push_back(std::move(fn));
        }
        wake.notify_one();
    }

    Key Arm(SteadyClock::time_point at, std::function<void()> fn) {
        Key key;
        {
            std::lock_guard l(mu);
            key = {at, ++armings};
            timers.emplace(key, std::move(fn));
        }
        wake.notify_one();
        return key;
    }

    // Takes an arming out of the table; what it held is released by the caller, outside the lock.
    std::function<void()> Disarm(const Key& key) {
        std::lock_guard l(mu);
        auto it = timers.find(key);
        if (it == timers.end()) return {};
        std::function<void()> fn = std::move(it->second);
        timers.erase(it);
        return fn;
    }

    void Loop() {
        std::deque<std::function<void()>> batch;
        std::unique_lock l(mu);
        while (!leaving) {
            const auto now = SteadyClock::now();
            while (!timers.empty() && timers.begin()->first.first <= now) {
                ready.push_back(std::move(timers.begin()->second));
                timers.erase(timers.begin());
            }
            if (ready.empty()) {
                // A deadline past any real wait (a delay saturated to the clock's end) waits for ever.
                if (timers.empty() || timers.begin()->first.first - now > std::chrono::hours(24 * 365))
                    wake.wait(l);
                else
                    wake.wait_until(l, timers.begin()->first.first);
                continue;
            }
            batch.swap(ready);
            l.unlock();
            // Each task checks for a stop itself, so one that comes mid-batch still lets Run's
            // waiters go.
            for (auto& fn : batch) fn();
            batch.clear();  // what the work held is released outside the lock
            l.lock();
        }
    }
};

Executor::Executor(std::size_t max_queued) : impl_(std::make_unique<Impl>()), max_queued_(max_queued) {
    thread_ = std::thread([this] {
        thread_id_ = std::this_thread::get_id();
        impl_->Loop();
    });
}

Executor::~Executor() { Stop(); }

void Executor::Post(std::function<void()> fn) {
    if (impl_->stopped) return;
    impl_->Push([this, fn = std::move(fn)] {
        if (!impl_->stopped) fn();
    });
}

bool Executor::PostBounded(std::function<void()> fn) {
    if (impl_->stopped) return false;
    if (queued_.fetch_add(1) >= max_queued_) {
        --queued_;
        return false;
    }
    impl_->Push([this, fn = std::move(fn)] {
        --queued_;
        if (!impl_->stopped) fn();
    });
    return true;
}

void Executor::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (impl_->stopped) return;
    impl_->Arm(sat::Later(SteadyClock::now(), delay), [this, fn = std::move(fn)] {
        if (!impl_->stopped) fn();
    });
}

bool Executor::Run(const std::function<void()>& fn) {
    if (OnExecutor()) {
        fn();
        return true;
    }
    if (impl_->stopped) return false;
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    impl_->Push([this, &fn, done] {
        if (impl_->stopped) return done->set_value(false);
        fn();
        done->set_value(true);
    });
    // Work posted just as the executor stopped never runs: the wait ends once it has stopped.
    for (;;) {
        if (result.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return result.get();
        if (impl_->finished) {
            return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready && result.get();
        }
    }
}

void Executor::Stop() {
    if (impl_->finished) return;
    impl_->stopped = true;
    {
        std::lock_guard l(impl_->mu);
        impl_->leaving = true;
    }
    impl_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
    // With the thread gone: let every queued task see the stop, so that Run's waiters are let go,
    // and drop what still waits for its time, releasing what it holds.
    std::deque<std::function<void()>> queued;
    std::map<Impl::Key, std::function<void()>> waiting;
    {
        std::lock_guard l(impl_->mu);
        queued.swap(impl_->ready);
        waiting.swap(impl_->timers);
    }
    for (auto& fn : queued) fn();
    queued.clear();
    waiting.clear();
    impl_->finished = true;
}

struct Executor::Timer::Impl {
    explicit Impl(Executor::Impl& ex) : ex(ex) {}
    Executor::Impl& ex;
    Executor::Impl::Key key{};  // of the current arming, while armed
    bool armed = false;
    std::uint64_t generation = 0;  // each arming, cancel and the timer's end count one
};

Executor::Timer::Timer(Executor& ex) : impl_(std::make_shared<Impl>(*ex.impl_)) {}

Executor::Timer::~Timer() { Cancel(); }

bool Executor::Timer::Armed() const { return impl_->armed; }

void Executor::Timer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
    Cancel();
    impl_->armed = true;
    const std::uint64_t mine = ++impl_->generation;
    impl_->key = impl_->ex.Arm(sat::Later(SteadyClock::now(), delay),
                               [state = impl_, mine, fn = std::move(fn)] {
                                   // A re-arm or cancel after the deadline came but before this ran
                                   // also ends it.
                                   if (mine != state->generation || state->ex.stopped) return;
                                   state->armed = false;
                                   fn();
                               });
}

void Executor::Timer::Cancel() {
    ++impl_->generation;
    // A timer re-armed often (a deadline pushed back on every message) must not pile up its old
    // armings until each one's time comes.
    // Disarm hands back the arming, which goes at the end of this statement, outside the lock.
    if (impl_->armed) impl_->ex.Disarm(impl_->key);
    impl_->armed = false;
}

}  // namespace lokmar
