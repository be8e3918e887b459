/*
 * Checks how Lifecycle holds the application's states, tells listeners about changes and lets a
 * thread wait for a state. Setting a state or publishing an event queues an entry for listeners
 * made by Subscribe, and a full queue loses the entry instead of holding up the publisher. Some
 * event names also move the state. WaitForState blocks until the wanted state is reached or
 * Interrupt ends the wait.
 */
#include "base/lifecycle.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace lokmar {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, StartsWithTheInitialStatesAndReportsThem) {
    Lifecycle lc;
    const AppStates s = lc.GetAllStates();
    EXPECT_EQ(s.App, "STARTING");
    EXPECT_EQ(s.Connection, "NA");
    EXPECT_EQ(s.Auth, "NA");
    EXPECT_EQ(s.Config, "NOT_CONFIGURED");
    EXPECT_EQ(s.LastErrorText, "");
    EXPECT_EQ(s.LastErrorCode, "");
    lc.SetAppState("RUNNING");
    lc.SetAppState("RUNNING");
    EXPECT_EQ(lc.PreviousAppState(), "RUNNING") << "kept also when the new value equals the old";
}

TEST(Lifecycle, WaitForTheCurrentStateReturnsAtOnceAndLeavesNoListener) {
    Lifecycle lc;
    lc.SetAppState("RUNNING");
    test::LogCapture log;
    EXPECT_TRUE(lc.WaitForState("main", "RUNNING"));
    for (int i = 0; i < 6; ++i) lc.SetAppState("X");
    EXPECT_FALSE(log.Contains("main")) << "no listener named main may remain to overflow";
}

TEST(Lifecycle, FullListenerIsSkippedWithAWarningNamingIt) {
    Lifecycle lc;
    auto slow = lc.Subscribe("slow", 5);
    test::LogCapture log;
    // S0 to S4 fill the five places, so S5 is the one state entry dropped, and the custom event
    // below is the one event entry dropped.
    for (int i = 0; i < 6; ++i) lc.SetAppState("S" + std::to_string(i));
    lc.PublishEvent("custom", "test");
    EXPECT_EQ(slow->Size(), 5u);
    EXPECT_EQ(log.Count("<sysEvt> State listener slow is busy , event dropped"), 1u);
    EXPECT_EQ(log.Count("<sysEvt> Event listener slow is busy , event dropped"), 1u);
    EXPECT_EQ(lc.AppState(), "S5") << "an unknown event name changes nothing";
}

TEST(Lifecycle, ConfiguredEventPassesThroughConfiguredToRunning) {
    Lifecycle lc;
    lc.SetAppState("NOT_CONFIGURED");
    auto watcher = lc.Subscribe("watcher", 5);
    std::thread waiter([&] { EXPECT_TRUE(lc.WaitForState("main", "RUNNING")); });
    // Give the waiter a chance to subscribe; the outcome does not depend on it.
    std::this_thread::sleep_for(20ms);
    lc.PublishEvent("CONFIGURED", "from-hub-router", Params{{"k", "v"}});
    waiter.join();
    // The event entry comes first and carries the state from before it took effect; the two state
    // steps follow, one entry each.
    auto e1 = watcher->PopFor(1s), e2 = watcher->PopFor(1s), e3 = watcher->PopFor(1s);
    ASSERT_TRUE(e1 && e2 && e3);
    EXPECT_EQ(e1->Type, "EVENT");
    EXPECT_EQ(e1->Name, "CONFIGURED");
    EXPECT_EQ(e1->State, "NOT_CONFIGURED");
    EXPECT_EQ(e1->Params->at("k"), "v");
    EXPECT_EQ(e2->Type, "STATE");
    EXPECT_EQ(e2->State, "CONFIGURED");
    EXPECT_EQ(e2->Info, "sys");
    EXPECT_EQ(e3->State, "RUNNING");
    EXPECT_EQ(lc.PreviousAppState(), "CONFIGURED");

    lc.PublishEvent("CONF_ERROR", "x");
    EXPECT_EQ(lc.AppState(), "NOT_CONFIGURED");
    lc.PublishEvent("CONFIGURING", "main");
    EXPECT_EQ(lc.AppState(), "IN_PROGRESS");
}

TEST(Lifecycle, NoWakeUpIsMissedWhenTheStateChangesDuringTheWait) {
    for (int i = 0; i < 200; ++i) {
        Lifecycle lc;
        // The change may land before, during or after the start of the wait; many rounds give
        // these orders a chance to occur.
        std::thread setter([&] { lc.SetAppState("RUNNING"); });
        EXPECT_TRUE(lc.WaitForState("main", "RUNNING"));
        setter.join();
    }
}

TEST(Lifecycle, InterruptEndsWaitsNowAndLater) {
    Lifecycle lc;
    std::thread waiter([&] { EXPECT_FALSE(lc.WaitForState("main", "RUNNING")); });
    std::this_thread::sleep_for(20ms);
    lc.Interrupt();
    waiter.join();
    // An interrupt stays in force. Without that this wait would block, as nothing sets the state.
    EXPECT_FALSE(lc.WaitForState("main", "NOT_CONFIGURED"));
}

}  // namespace
}  // namespace lokmar
