#include "util/executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#include "util/saturating.h"

namespace lokmar {

namespace net = boost::asio;
using SteadyClock = std::chrono::steady_clock;

// One io_context run by one thread: posts from that thread cost no system call, and a wake from
// another thread costs at most one.
struct Executor::Impl {
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};  // the thread has left the loop

    // Delayed work waits here rather than in its timer's handler, so that a stop can release what
    // it holds at once instead of with the context.
    std::mutex mu;
    std::map<std::uint64_t, std::function<void()>> delayed;
    std::uint64_t last_delayed = 0;

    std::function<void()> TakeDelayed(std::uint64_t id) {
        std::lock_guard l(mu);
        auto it = delayed.find(id);
        if (it == delayed.end()) return {};
        auto fn = std::move(it->second);
        delayed.erase(it);
        return fn;
    }
};

Executor::Executor(std::size_t max_queued, FailureReport on_failure)
    : impl_(std::make_shared<Impl>()), max_queued_(max_queued) {
    if (!on_failure) on_failure = [](const std::string& what) { std::fprintf(stderr, "Dropped failed work: %s\n", what.c_str()); };
    thread_ = std::thread([this, on_failure = std::move(on_failure)] {
        thread_id_ = std::this_thread::get_id();
        // The one place where whatever a handler throws ends up: the handler is dropped, the loop
        // goes on with the next one.
        for (;;) {
            try {
                impl_->ioc.run();
                return;
            } catch (const std::exception& e) {
                on_failure(e.what());
            } catch (...) {
                on_failure("unknown exception");
            }
        }
    });
}

Executor::~Executor() { Stop(); }

net::io_context& Executor::Context() { return impl_->ioc; }

void Executor::Post(std::function<void()> fn) {
    if (impl_->stopped) return;
    net::post(impl_->ioc, [impl = impl_.get(), fn = std::move(fn)] {
        if (!impl->stopped) fn();
    });
}

bool Executor::PostBounded(std::function<void()> fn) {
    if (impl_->stopped) return false;
    if (queued_.fetch_add(1) >= max_queued_) {
        --queued_;
        return false;
    }
    net::post(impl_->ioc, [this, fn = std::move(fn)] {
        --queued_;
        if (!impl_->stopped) fn();
    });
    return true;
}

void Executor::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (impl_->stopped) return;
    std::uint64_t id;
    {
        std::lock_guard l(impl_->mu);
        id = ++impl_->last_delayed;
        impl_->delayed.emplace(id, std::move(fn));
    }
    // Its own timer: safe from any thread, since nothing else touches it.
    auto timer = std::make_shared<net::steady_timer>(impl_->ioc, sat::Later(SteadyClock::now(), delay));
    timer->async_wait([timer, impl = impl_.get(), id](const boost::system::error_code& ec) {
        auto fn = impl->TakeDelayed(id);
        if (!ec && fn && !impl->stopped) fn();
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
    net::post(impl_->ioc, [impl = impl_.get(), &fn, done] {
        if (impl->stopped) return done->set_value(false);
        try {
            fn();
        } catch (...) {
            done->set_value(false);
            throw;
        }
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
    impl_->work.reset();
    impl_->ioc.stop();
    if (thread_.joinable()) thread_.join();
    // What still waits in the context (posts, timers, I/O) never runs; it is released with the
    // context, delayed work at once.
    std::map<std::uint64_t, std::function<void()>> dropped;
    {
        std::lock_guard l(impl_->mu);
        dropped.swap(impl_->delayed);
    }
    dropped.clear();
    impl_->finished = true;
}

struct Executor::Timer::Impl {
    explicit Impl(std::shared_ptr<Executor::Impl> ex) : ex(std::move(ex)), timer(this->ex->ioc) {}
    // Owned: the timer below needs its context for as long as it lives, the executor's or not.
    std::shared_ptr<Executor::Impl> ex;
    net::steady_timer timer;
    std::function<void()> fn;  // of the current arming; released as soon as it is replaced or cancelled
    bool armed = false;
    std::uint64_t generation = 0;  // each arming and cancel counts one
};

Executor::Timer::Timer(Executor& ex) : impl_(std::make_shared<Impl>(ex.impl_)) {}

Executor::Timer::~Timer() { Cancel(); }

bool Executor::Timer::Armed() const { return impl_->armed && !impl_->ex->stopped; }

void Executor::Timer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
    Cancel();
    if (impl_->ex->stopped) return;
    impl_->armed = true;
    const std::uint64_t mine = ++impl_->generation;
    impl_->fn = std::move(fn);
    impl_->timer.expires_at(sat::Later(SteadyClock::now(), delay));
    // Weak: a completion waiting in the context must not keep the timer, and through it the
    // context, alive.
    impl_->timer.async_wait([weak = std::weak_ptr<Impl>(impl_), mine](const boost::system::error_code& ec) {
        const auto state = weak.lock();
        // A re-arm or cancel after the deadline came but before this ran also ends it.
        if (ec || !state || mine != state->generation || state->ex->stopped) return;
        state->armed = false;
        std::exchange(state->fn, nullptr)();
    });
}

void Executor::Timer::Cancel() {
    ++impl_->generation;
    if (impl_->armed && !impl_->ex->stopped) impl_->timer.cancel();
    impl_->armed = false;
    impl_->fn = nullptr;
}

}  // namespace lokmar
