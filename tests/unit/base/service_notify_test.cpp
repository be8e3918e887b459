/*
 * Checks a client of systemd's notification protocol against a datagram socket that the tests hold
 * in the service manager's place. The notifier takes a socket name and a watchdog interval, either
 * directly or from the environment, and the tests read back its messages in the order sent. To
 * show that a call sent nothing, a test sends MARK right after it: if MARK is the next message
 * received, nothing came before it.
 */
#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "notify_socket.h"
#include "test_support.h"

namespace lokmar {
namespace {

using namespace std::chrono_literals;
using svc::ServiceNotifier;
using ManagerSocket = test::NotifySocket;

// The leading '@' stands for the NUL byte of a Linux abstract socket name, which leaves no file
// behind. The pid keeps test processes running at the same time apart.
std::string AbstractName() { return "@lokmar-notify-test-" + std::to_string(::getpid()); }

TEST(ServiceNotify, WithoutASocketEveryCallDoesNothing) {
    // Only an absolute path or an '@' name counts as a socket. With anything else Send still
    // reports success, so callers need no check of their own.
    for (const std::string name : {"", "relative/path", "vsock:2:1"}) {
        ServiceNotifier n(name, 60s);
        EXPECT_FALSE(n.Enabled()) << name;
        EXPECT_EQ(n.Send("READY=1"), "") << name;
        EXPECT_EQ(n.WatchdogPeriod(), 0ms) << "no watchdog without a socket: " << name;
        n.Ready("up");
        n.WatchdogKick();
    }
}

TEST(ServiceNotify, ReadyAndStatusArriveAsOneDatagramOnAPathAndOnAnAbstractName) {
    test::TempDir dir;
    for (const std::string& name : {dir / "notify", AbstractName()}) {
        ManagerSocket manager(name);
        ServiceNotifier n(name, 0us);
        ASSERT_TRUE(n.Enabled()) << name;
        n.Ready("Connected to the broker at tcp://localhost:1883");
        EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Connected to the broker at tcp://localhost:1883") << name;
        // The text given to Ready stays on as the broker part, so setting the cloud part sends
        // both, joined by "; ".
        n.SetStatus(ServiceNotifier::Part::Cloud, "cloud session open");
        EXPECT_EQ(manager.Receive(), "STATUS=Connected to the broker at tcp://localhost:1883; cloud session open");
        n.Stopping();
        EXPECT_EQ(manager.Receive(), "STOPPING=1");
    }
}

TEST(ServiceNotify, StatusIsAlwaysOneLineWithTheBrokerPartFirst) {
    test::TempDir dir;
    ManagerSocket manager(dir / "notify");
    ServiceNotifier n(manager.name(), 0us);
    // A line feed separates assignments in this protocol. Each control character becomes one
    // blank, so "\r\x1b" leaves two blanks before "[31m". With no broker part yet, there is no
    // leading "; ".
    n.SetStatus(ServiceNotifier::Part::Cloud, "cloud down: reset\nREADY=1\r\x1b[31m");
    EXPECT_EQ(manager.Receive(), "STATUS=cloud down: reset READY=1  [31m") << "a reason must not forge a second assignment";
    n.SetStatus(ServiceNotifier::Part::Broker, "broker up");
    EXPECT_EQ(manager.Receive(), "STATUS=broker up; cloud down: reset READY=1  [31m");
    EXPECT_EQ(n.StatusLine(), "broker up; cloud down: reset READY=1  [31m");
}

TEST(ServiceNotify, SendToASocketNobodyHoldsReportsTheError) {
    test::TempDir dir;
    // The name is a valid path but nothing is bound to it, so the failure comes from sending.
    ServiceNotifier n(dir / "gone", 0us);
    EXPECT_NE(n.Send("READY=1"), "");
    n.Ready("no one listens");  // and nothing worse happens
}

TEST(ServiceNotify, WatchdogPingsAtMostTwicePerPeriod) {
    test::TempDir dir;
    ManagerSocket manager(dir / "notify");
    ServiceNotifier n(manager.name(), 200ms);
    EXPECT_EQ(n.WatchdogPeriod(), 100ms) << "half the manager's interval";
    n.WatchdogKick();
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    n.WatchdogKick();  // too soon after the last one
    // The second kick must fall within 100 ms of the first for it to be held back.
    n.Send("MARK");
    EXPECT_EQ(manager.Receive(), "MARK") << "the second kick must not have sent anything";
    // Once half a period has passed, a kick sends again.
    ASSERT_TRUE(test::WaitUntil([&] {
        // A kick that is still too soon leaves only MARK, which is read here so that the next
        // attempt starts with an empty queue.
        n.WatchdogKick();
        n.Send("MARK");
        auto got = manager.Receive();
        if (got == "WATCHDOG=1") return true;
        EXPECT_EQ(got, "MARK");
        return false;
    }));
}

// Between READY=1 and the loop that pings, the start-up's own progress (each status it reports)
// feeds the watchdog; once the loop pings, a status from elsewhere must not hide a stalled loop.
TEST(ServiceNotify, StatusFeedsTheWatchdogOnlyWhileSwitchedOn) {
    test::TempDir dir;
    ManagerSocket manager(dir / "notify");
    ServiceNotifier n(manager.name(), 2ms);  // so short that no kick is too soon after the last one
    // The third pass shows that feeding can be switched on again after being off.
    for (const bool on : {true, false, true}) {
        SCOPED_TRACE(on ? "on" : "off");
        n.FeedWatchdogOnStatus(on);
        n.SetStatus(ServiceNotifier::Part::Broker, "attempt");
        EXPECT_EQ(manager.Receive(), "STATUS=attempt");
        n.Send("MARK");
        // When on, the order is status, ping, MARK; when off, MARK follows the status directly.
        EXPECT_EQ(manager.Receive(), on ? "WATCHDOG=1" : "MARK");
        if (on) {
            EXPECT_EQ(manager.Receive(), "MARK");
        }
    }
}

TEST(ServiceNotify, EnvironmentDecidesSocketAndWatchdog) {
    test::TempDir dir;
    const std::string own_pid = std::to_string(::getpid());
    // The interval is in microseconds and the period is half of it: 60000000 is 60 s, giving 30000
    // ms. A negative, suffixed or overflowing value turns off only the watchdog and leaves the
    // notifier enabled. An empty pid here means the variable is unset, and the watchdog then
    // applies to any process.
    struct Case {
        const char* socket;
        const char* usec;
        std::string pid;
        bool enabled;
        std::chrono::milliseconds period;
    } cases[] = {
        {nullptr, "60000000", "", false, 0ms},
        {"/run/notify", nullptr, "", true, 0ms},
        {"/run/notify", "60000000", "", true, 30000ms},
        {"@abstract", "60000000", own_pid, true, 30000ms},
        {"/run/notify", "60000000", "1", true, 0ms},  // a watchdog for pid 1 is not ours
        {"/run/notify", "-5", "", true, 0ms},
        {"/run/notify", "60s", "", true, 0ms},
        {"/run/notify", "99999999999999999999999", "", true, 0ms},
        {"relative", "60000000", "", false, 0ms},
    };
    for (const auto& c : cases) {
        // Every case sets or unsets all three variables, so none carries over from the case
        // before.
        c.socket ? ::setenv("NOTIFY_SOCKET", c.socket, 1) : ::unsetenv("NOTIFY_SOCKET");
        c.usec ? ::setenv("WATCHDOG_USEC", c.usec, 1) : ::unsetenv("WATCHDOG_USEC");
        c.pid.empty() ? ::unsetenv("WATCHDOG_PID") : ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        const ServiceNotifier n = ServiceNotifier::FromEnvironment();
        EXPECT_EQ(n.Enabled(), c.enabled) << (c.socket ? c.socket : "(none)") << " " << (c.usec ? c.usec : "");
        EXPECT_EQ(n.WatchdogPeriod(), c.period) << (c.socket ? c.socket : "(none)") << " " << (c.usec ? c.usec : "")
                                                << " pid " << c.pid;
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace lokmar
