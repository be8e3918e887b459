#include "util/executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <set>

#include "util/saturating.h"

namespace lokmar {

namespace asio = boost::asio;

struct Executor::Impl {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};  // the thread has left the loop and queued work was dropped
    std::set<std::shared_ptr<asio::steady_timer>> one_shots;  // on the executor, or after it ended
};

Executor::Executor(std::size_t max_queued) : impl_(std::make_unique<Impl>()), max_queued_(max_queued) {
    thread_ = std::thread([this] {
        thread_id_ = std::this_thread::get_id();
        impl_->io.run();
    });
}

Executor::~Executor() { Stop(); }

void Executor::Post(std::function<void()> fn) {
    if (impl_->stopped) return;
    asio::post(impl_->io, [this, fn = std::move(fn)] {
        if (!impl_->stopped) fn();
    });
}

bool Executor::PostBounded(std::function<void()> fn) {
    if (impl_->stopped) return false;
    if (queued_.fetch_add(1) >= max_queued_) {
        --queued_;
        return false;
    }
    asio::post(impl_->io, [this, fn = std::move(fn)] {
        --queued_;
        if (!impl_->stopped) fn();
    });
    return true;
}

void Executor::PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) {
    if (impl_->stopped) return;
    auto timer = std::make_shared<asio::steady_timer>(impl_->io);
    timer->expires_at(sat::Later(std::chrono::steady_clock::now(), delay));
    // Kept in the set, not by its own wait, so that a stop can cancel what is still waiting.
    asio::post(impl_->io, [this, timer, fn = std::move(fn)]() mutable {
        if (impl_->stopped) return;
        impl_->one_shots.insert(timer);
        timer->async_wait([this, weak = std::weak_ptr<asio::steady_timer>(timer),
                           fn = std::move(fn)](const boost::system::error_code& ec) {
            if (auto t = weak.lock()) impl_->one_shots.erase(t);
            if (!ec && !impl_->stopped) fn();
        });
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
    asio::post(impl_->io, [this, &fn, done] {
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
    impl_->work.reset();
    impl_->io.stop();
    if (thread_.joinable()) thread_.join();
    // With the thread gone: cancel the one-shot waits and let every queued handler see the stop, so
    // that what they hold is released and Run's waiters are let go.
    for (const auto& t : impl_->one_shots) t->cancel();
    impl_->io.restart();
    impl_->io.poll();
    impl_->one_shots.clear();
    impl_->finished = true;
}

struct Executor::Timer::Impl {
    explicit Impl(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    bool armed = false;
    std::uint64_t generation = 0;  // each arming, cancel and the timer's end count one
};

Executor::Timer::Timer(Executor& ex) : impl_(std::make_shared<Impl>(ex.impl_->io)) {}

Executor::Timer::~Timer() { Cancel(); }

bool Executor::Timer::Armed() const { return impl_->armed; }

void Executor::Timer::After(std::chrono::milliseconds delay, std::function<void()> fn) {
    impl_->timer.expires_at(sat::Later(std::chrono::steady_clock::now(), delay));
    impl_->armed = true;
    const std::uint64_t mine = ++impl_->generation;
    impl_->timer.async_wait([state = impl_, mine, fn = std::move(fn)](const boost::system::error_code& ec) {
        // A re-arm or cancel after the timer fired but before this ran also ends it.
        if (ec || mine != state->generation) return;
        state->armed = false;
        fn();
    });
}

void Executor::Timer::Cancel() {
    ++impl_->generation;
    impl_->armed = false;
    impl_->timer.cancel();
}

}  // namespace lokmar
