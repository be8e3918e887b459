// The built daemon tells a stand-in service manager when it is ready, how it is doing, and that it
// is alive, over the socket named in NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "bus/hub_message.h"
#include "notify_socket.h"
#include "test_support.h"

namespace lokmar {
namespace {

using namespace lokmar::test;
using bus::HubMessage;

// The hub core and cloud bridge answers the start-up needs: the site and the hub's identity.
void AnswerStartup(RawPeer& core) {
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
    core.OnMessage([&core](const RawMessage& m) {
        const HubMessage req = HubMessage::FromBytes(m.payload);
        if (req.type == "cmd.clbridge.get_diagnostics")
            core.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":{"HubId":"hub-1","SiteId":"site-1"},"corid":")" + req.uid + "\"}");
        else if (req.type == "cmd.pd7.request")
            core.Publish(req.response_to,
                         R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"errors":null,"cmd":"get",)"
                         R"("param":{"device":[],"thing":[],"room":[],"area":[]},"success":true},"corid":")" + req.uid + "\"}");
    });
}

// Sets the notification variables for the child processes started while it lives.
class NotifyEnvironment {
public:
    NotifyEnvironment(const std::string& socket, const std::string& watchdog_usec) {
        ::setenv("NOTIFY_SOCKET", socket.c_str(), 1);
        ::setenv("WATCHDOG_USEC", watchdog_usec.c_str(), 1);
    }
    ~NotifyEnvironment() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
};

TEST(DaemonNotify, ReadyOnceConfiguredThenStatusAndWatchdogUntilStopping) {
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        Broker broker;
        RawPeer core(broker.port());
        AnswerStartup(core);
        RawPeer ui(broker.port());
        ui.Subscribe("pt:j1/mt:evt/rt:discovery");
        TempDir dir;
        WriteText(dir / "defaults/config.json",
                  R"({"mqtt_server_uri":")" + broker.uri() + R"(","mqtt_client_id_prefix":"lokmar_notify","log_file":")" +
                      (dir / "lokmar.log") + R"(","log_level":"debug","poll_time_sec":30,"debug_mode":true})");
        std::filesystem::create_directories(dir / "data");

        NotifySocket manager(abstract ? "@lokmar-daemon-notify-" + std::to_string(::getpid()) : dir / "notify");
        // A 400 ms watchdog: the daemon must ping every 200 ms at most, far more often than its 30 s tick.
        NotifyEnvironment env(manager.name(), "400000");
        Process p({LOKMAR_BINARY, "-c", dir.path()});

        std::string seen;
        const auto ready = manager.ReceiveContaining("READY=1", 20s, &seen);
        ASSERT_TRUE(ready) << seen << ReadText(dir / "lokmar.log") << p.Stderr();
        EXPECT_NE(ready->find("STATUS=connecting to the broker at " + broker.uri()), std::string::npos) << *ready;
        EXPECT_EQ(ready->find('\n', ready->find("STATUS=")), std::string::npos) << "the status is one line";
        // The start goes on after it, reported in the status line: the hub side, then the cloud side.
        const auto up = manager.ReceiveContaining("cloud link off (debug mode)", 20s, &seen);
        ASSERT_TRUE(up) << seen << ReadText(dir / "lokmar.log");
        EXPECT_NE(up->find("STATUS=Connected to the broker at " + broker.uri()), std::string::npos) << *up;
        EXPECT_EQ(up->find("READY=1"), std::string::npos) << "ready once: " << *up;
        ui.Publish("pt:j1/mt:cmd/rt:discovery", "{}");
        EXPECT_TRUE(ui.WaitFor("pt:j1/mt:evt/rt:discovery", 1));

        // Several pings arrive well within one 30 s tick.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(manager.ReceiveContaining("WATCHDOG=1", 10s, &seen)) << "ping " << i << ": " << seen;

        p.Signal(SIGTERM);
        EXPECT_TRUE(manager.ReceiveContaining("STOPPING=1", 15s, &seen)) << seen;
        EXPECT_EQ(p.Wait(15s), 0);
    }
}

// With the broker down, the daemon is ready as soon as its configuration is loaded and its log set
// up: the service manager (and the package installation that starts the service) does not wait
// for the broker's start-up attempts, which take minutes. The status says why it waits, with the
// reason, from the first attempt on, and each attempt proves the start alive to the watchdog.
TEST(DaemonNotify, ReadyPromptlyWithTheBrokerDownAndStatusCarriesTheFailure) {
    const int port = FreeLoopbackPort();  // nothing listens there
    TempDir dir;
    const std::string uri = "tcp://127.0.0.1:" + std::to_string(port);
    WriteText(dir / "defaults/config.json", R"({"mqtt_server_uri":")" + uri + R"(","mqtt_client_id_prefix":"lokmar_down","log_file":")" +
                                                (dir / "lokmar.log") + R"(","log_level":"debug","poll_time_sec":30,"debug_mode":true})");
    std::filesystem::create_directories(dir / "data");
    NotifySocket manager(dir / "notify");
    // Pings at most once a second; the attempts come 1 s and 4 s apart.
    NotifyEnvironment env(manager.name(), "4000000");
    Process p({LOKMAR_BINARY, "-c", dir.path()});

    std::string seen;
    const auto ready = manager.ReceiveContaining("READY=1", 5s, &seen);
    ASSERT_TRUE(ready) << seen << ReadText(dir / "lokmar.log");
    EXPECT_NE(ready->find("STATUS=connecting to the broker at " + uri), std::string::npos) << *ready;
    const auto failed = manager.ReceiveContaining("Connection refused", 10s, &seen);
    ASSERT_TRUE(failed) << seen << ReadText(dir / "lokmar.log");
    EXPECT_NE(failed->find("STATUS=broker at " + uri + " not reachable (Connection refused), retrying"), std::string::npos) << *failed;
    // Still in the broker's attempts (the next ones are minutes away), and the watchdog hears from it.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(manager.ReceiveContaining("WATCHDOG=1", 10s, &seen)) << "ping " << i << ": " << seen;
    EXPECT_EQ(ReadText(dir / "lokmar.log").find("Connected to broker"), std::string::npos);

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), 0);
}

// With the cloud service down, the status names what underlies the failed request, as the log
// does, not only that it failed.
TEST(DaemonNotify, StatusCarriesTheCloudServiceFailureReason) {
    Broker broker;
    RawPeer core(broker.port());
    AnswerStartup(core);
    const int port = FreeLoopbackPort();  // nothing listens there
    TempDir dir;
    WriteText(dir / "defaults/config.json",
              R"({"mqtt_server_uri":")" + broker.uri() + R"(","mqtt_client_id_prefix":"lokmar_cloud_down","log_file":")" +
                  (dir / "lokmar.log") + R"(","log_level":"debug","poll_time_sec":30,"debug_mode":false,)" +
                  R"("server_uri":"http://127.0.0.1:)" + std::to_string(port) + R"("})");
    std::filesystem::create_directories(dir / "data");
    NotifySocket manager(dir / "notify");
    NotifyEnvironment env(manager.name(), "0");
    Process p({LOKMAR_BINARY, "-c", dir.path()});

    std::string seen;
    const auto failed = manager.ReceiveContaining("the hub key request failed", 20s, &seen);
    ASSERT_TRUE(failed) << seen << ReadText(dir / "lokmar.log");
    EXPECT_NE(failed->find("waiting for the cloud: the hub key request failed (connect: Connection refused), retrying in 1 s"),
              std::string::npos)
        << *failed;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(15s), 0);
}

}  // namespace
}  // namespace lokmar
