#include "util/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <future>
#include <vector>

#include "test_support.h"

namespace lokmar {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

TEST(Executor, RunsPostedWorkInOrderOnItsOwnThread) {
    Executor ex(10);
    std::vector<int> order;  // touched on the executor only
    std::thread::id ran_on;
    for (int i = 0; i < 5; ++i) ex.Post([&, i] { order.push_back(i); });
    ASSERT_TRUE(ex.Run([&] {
        ran_on = std::this_thread::get_id();
        // Run from the executor runs at once instead of waiting for itself.
        EXPECT_TRUE(ex.Run([&] { order.push_back(99); }));
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(ex.OnExecutor());
}

TEST(Executor, BoundedPostsAreRefusedWhileTheQueueIsFullAndTakenAgainOnceItDrains) {
    Executor ex(3);
    std::promise<void> release;
    auto held = release.get_future().share();
    ex.Post([held] { held.wait(); });  // the executor is busy
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ex.PostBounded([&] { ++ran; })) << i;
    EXPECT_FALSE(ex.PostBounded([&] { ran += 100; }));
    release.set_value();
    ASSERT_TRUE(ex.Run([] {}));
    EXPECT_EQ(ran, 3);
    EXPECT_TRUE(ex.PostBounded([&] { ++ran; }));
    ASSERT_TRUE(ex.Run([] {}));
    EXPECT_EQ(ran, 4);
}

TEST(Executor, TimersFireOnTheExecutorUnlessCancelledOrReArmed) {
    Executor ex(10);
    std::atomic<int> fired{0}, replaced{0}, cancelled{0};
    std::unique_ptr<Executor::Timer> a, b, c;
    ex.Run([&] {
        a = std::make_unique<Executor::Timer>(ex);
        b = std::make_unique<Executor::Timer>(ex);
        c = std::make_unique<Executor::Timer>(ex);
        a->After(10ms, [&] { fired += ex.OnExecutor() ? 1 : 100; });
        b->After(10ms, [&] { ++replaced; });
        b->After(30ms, [&] { fired += 10; });  // replaces the first arming
        c->After(10ms, [&] { ++cancelled; });
        c->Cancel();
        EXPECT_TRUE(a->Armed());
        EXPECT_FALSE(c->Armed());
    });
    // A replaced or cancelled arming is gone at once, with what it held: a deadline pushed back on
    // every message must not pile up armings until each one's time comes.
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    ex.Run([&] {
        c->After(1h, [held] {});
        held.reset();
        c->After(1h, [] {});
        EXPECT_TRUE(watch.expired()) << "re-armed";
        held = std::make_shared<int>(2);
        watch = held;
        c->After(1h, [held] {});
        held.reset();
        c->Cancel();
        EXPECT_TRUE(watch.expired()) << "cancelled";
    });
    ASSERT_TRUE(WaitUntil([&] { return fired == 11; }));
    ex.Run([&] { EXPECT_FALSE(a->Armed() || b->Armed()); });
    std::this_thread::sleep_for(50ms);  // time for a wrongly kept arming to fire
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(cancelled, 0);
    ex.Stop();
}

TEST(Executor, WorkThatThrowsIsReportedAndTheLoopGoesOn) {
    std::vector<std::string> reported;  // written on the executor, read once it has stopped
    Executor ex(10, [&](const std::string& what) { reported.push_back(what); });
    std::atomic<int> after{0};
    Executor::Timer t(ex);
    ex.Post([] { throw std::runtime_error("posted"); });
    ex.Post([&] { ++after; });
    ex.PostAfter(1ms, [] { throw std::length_error("delayed"); });
    ex.Run([&] { t.After(1ms, [] { throw std::runtime_error("timer"); }); });
    ex.PostAfter(20ms, [&] { ++after; });
    // A synchronous run whose work throws tells its caller it did not run, and never hangs it.
    EXPECT_FALSE(ex.Run([] { throw std::runtime_error("run"); }));
    ASSERT_TRUE(WaitUntil([&] { return after == 2; }));
    ex.Stop();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"delayed", "posted", "run", "timer"}));
}

TEST(Executor, ATimerMayOutliveItsExecutor) {
    auto ex = std::make_unique<Executor>(10);
    auto t = std::make_unique<Executor::Timer>(*ex);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    ex->Run([&] { t->After(1h, [held] {}); });
    held.reset();
    ex.reset();
    // Gone with its executor or not, the timer is safe to use and to drop, and what it held is let go.
    EXPECT_FALSE(t->Armed());
    t->Cancel();
    t->After(1ms, [] {});
    t.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(Executor, StopEndsAtOnceWithTimersArmedAndRunAfterwardsReportsNotRun) {
    Executor ex(10);
    Executor::Timer t(ex);
    std::atomic<bool> ran{false};
    ex.Run([&] { t.After(1h, [&] { ran = true; }); });
    std::promise<void> release;
    auto held = release.get_future().share();
    ex.Post([held] { held.wait(); });
    std::future<bool> waiter = std::async(std::launch::async, [&] { return ex.Run([&] { ran = true; }); });
    release.set_value();
    ex.Stop();
    EXPECT_FALSE(ex.Run([&] { ran = true; }));
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready) << "a waiter on dropped work is let go";
    waiter.get();  // either ran before the stop or was dropped: it must not hang
    ex.Post([&] { ran = true; });
    EXPECT_FALSE(ex.PostBounded([&] { ran = true; }));
}

TEST(Executor, DelayedWorkRunsInDeadlineOrderAndAStopDropsWhatStillWaitsReleasingItsHold) {
    Executor ex(10);
    std::vector<int> order;
    std::atomic<int> done{0};
    ex.PostAfter(40ms, [&] { order.push_back(2); ++done; });
    ex.PostAfter(10ms, [&] { order.push_back(1); ++done; });
    ASSERT_TRUE(WaitUntil([&] { return done == 2; }));
    ex.Run([&] { EXPECT_EQ(order, (std::vector<int>{1, 2})); });

    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    ex.PostAfter(1h, [held, &done] { ++done; });
    held.reset();
    EXPECT_FALSE(watch.expired());
    ex.Stop();
    EXPECT_TRUE(watch.expired()) << "what the dropped work held is released at the stop";
    EXPECT_EQ(done, 2);
}

}  // namespace
}  // namespace lokmar
