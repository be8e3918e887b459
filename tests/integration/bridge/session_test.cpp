// The cloud session against hostile or stalled cloud peers: it must neither crash nor stall.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <optional>

#include "bridge_fixture.h"
#include "cloud/cloud_message.h"
#include "scripted_ws_peer.h"
#include "util/json_limits.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;

using SessionTest = BridgeFixture;

// An initinfo command whose parameters hold the PIN key (so the debug line rewrites it) and `levels`
// arrays inside one another: the whole text nests levels + 3 deep.
std::string DeepInitInfo(const std::string& corid, std::size_t levels) {
    return R"({"resp_to":")" + corid + R"(","message":{"task":"cmd.system.initinfo","parameters":{"pin":"1","deep":)" +
           std::string(levels, '[') + std::string(levels, ']') + "}}}";
}

TEST_F(SessionTest, CloudTextNestingDeeperThan64IsDroppedBeforeAnythingParsesIt) {
    logx::SetLevel(logx::Level::Debug);
    StartConnected();
    shard_.SendText(DeepInitInfo("too-deep", json::kMaxDepth - 2));
    // Half a mebibyte of brackets: writing it back out recursively overflows the stack.
    shard_.SendText(DeepInitInfo("far-too-deep", 250000));
    shard_.SendText(DeepInitInfo("deep-enough", json::kMaxDepth - 3));
    ASSERT_TRUE(shard_.WaitFrames(0, 1, 5s));
    logx::SetLevel(logx::Level::Info);
    EXPECT_EQ(cloud::ReadString(shard_.Frames(0)[0].data, {"corid"}), "deep-enough");
    EXPECT_EQ(log_.Count("<flh> Dropped a cloud message nesting deeper than 64"), 2u);
    EXPECT_EQ(log_.Count("<flh> Received message - "), 1u) << "a dropped text is not logged either";
    EXPECT_TRUE(peer().socket().IsConnected);
}

// A lock set whose parameters hold `members` members in all.
std::string WideLockSet(const std::string& corid, std::size_t members) {
    std::string params = R"("address":"7_0","lockState":true)";
    for (std::size_t i = 2; i < members; ++i) params += ",\"k" + std::to_string(i) + "\":1";
    return R"({"resp_to":")" + corid + R"(","message":{"task":"cmd.lock.set","parameters":{)" + params + "}}}";
}

TEST_F(SessionTest, CloudTextWithMoreMembersThanTheBoundIsDroppedBeforeTheDebugCopy) {
    logx::SetLevel(logx::Level::Debug);
    StartConnected();
    hub_.Subscribe("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#");
    shard_.SendText(WideLockSet("too-wide", json::kMaxObjectMembers + 1));
    shard_.SendText(WideLockSet("wide-enough", json::kMaxObjectMembers));
    ASSERT_TRUE(hub_.WaitFor("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#", 1));
    logx::SetLevel(logx::Level::Info);
    EXPECT_EQ(log_.Count("<flh> Dropped a cloud message with more than 10000 members in one object or more than 100000 values"),
              1u);
    EXPECT_EQ(log_.Count("<flh> Received message - "), 1u) << "a dropped text is not logged either";
    EXPECT_TRUE(WaitUntil([&] { return StoreFile("list.json").find("wide-enough") != std::string::npos; }));
    EXPECT_EQ(StoreFile("list.json").find("too-wide"), std::string::npos);
    EXPECT_EQ(hub_.Received("pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#").size(), 1u);
}

TEST_F(SessionTest, CloudMessageOverOneMebibyteClosesWith1009AndTheNextTickReconnects) {
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    handler_->Start(5);
    shard_.SendText(std::string(json::kMaxMessageBytes + 1, ' '));
    ASSERT_TRUE(shard_.WaitConnections(2, 5s));
    EXPECT_TRUE(LogHas("<flh> Connection to shard-server lost: "));
    ASSERT_TRUE(shard_.WaitClosed(0, 5s));
    ASSERT_FALSE(shard_.Frames(0).empty());
    EXPECT_EQ(shard_.Frames(0).back(), (WsFrame{8, std::string("\x03\xF1", 2)}));
    // The socket raises its flag before the handler records the state: wait for both.
    ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return lifecycle_.ConnectionState() == "CONNECTED"; }));
}

TEST_F(SessionTest, WriteToAShardThatStopsReadingMarksTheSessionDownAtItsDeadline) {
    FakeWsOptions o;
    o.stop_reading = true;
    auto stalled = std::make_unique<FakeWsServer>(o);
    http_.Route("/hub/getShardUrl", {{200, stalled->Url()}});
    timings_.ws_write_timeout = 300ms;
    Make();
    handler_->Init();
    ASSERT_TRUE(stalled->WaitConnections(1, 5s));
    ASSERT_TRUE(peer().socket().IsConnected);
    // Whole mebibytes, each handed over once the one before is written, until the TCP buffers on
    // both sides are full and a write stalls.
    bool failed = false;
    for (int i = 0; i < 256 && !failed; ++i) {
        auto outcome = std::make_shared<std::promise<bool>>();
        auto written = outcome->get_future();
        peer().RunOnLoop([&] {
            peer().socket().SendTextAsync(std::string(1 << 20, 'w'), [outcome](bool ok) { outcome->set_value(ok); });
        });
        if (written.wait_for(30s) != std::future_status::ready) {
            stalled.reset();  // ends the stalled write, so that the test can end
            FAIL() << "a stalled write is never given up";
        }
        failed = !written.get();
    }
    EXPECT_TRUE(failed);
    ASSERT_TRUE(log_.WaitFor("<flh> Connection to shard-server lost: write timed out"));
    // The line comes first, the state next and the flag last.
    EXPECT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    EXPECT_EQ(lifecycle_.ConnectionState(), "DISCONNECTED");
    handler_->Start(5);
    EXPECT_TRUE(stalled->WaitConnections(2, 5s)) << "the next tick reconnects";
}

TEST_F(SessionTest, KeyOrShardAnswerOver64KiBFailsTheAttempt) {
    const std::string huge(65537, 'k');
    http_.Route("/hub/getKey", {{200, huge}, {200, "hub-key-1"}});
    http_.Route("/hub/getShardUrl", {{200, huge}, {200, shard_.Url()}});
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    EXPECT_EQ(shard_.Handshakes().at(0).Header("Auth"), "hub-key-1");
    EXPECT_EQ(log_.Count("answer body over 65536 bytes"), 2u) << "one line for each";
    EXPECT_TRUE(LogHas("Sleeping for 1 s"));
    EXPECT_TRUE(LogHas("Sleeping for 2 s"));
    EXPECT_EQ(StoreFile("system.json").find(huge), std::string::npos);
    for (const auto& line : log_.Lines()) EXPECT_EQ(line.find(huge), std::string::npos) << "not logged";
}

// A key that could never be sent in a header (a line break, bytes that are not UTF-8, a length the
// HTTP stack throws on, an escape) counts as a failed attempt, as an empty one does: never stored,
// never sent, asked for again.
class HostileKeyTest : public BridgeFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostileKeyTest, IsAFailedAttemptAndNeverStored) {
    const std::string& bad = GetParam();
    http_.Route("/hub/getKey", {{200, bad}, {200, "hub-key-1"}});
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    ASSERT_EQ(shard_.Handshakes().size(), 1u);
    EXPECT_EQ(shard_.Handshakes().at(0).Header("Auth"), "hub-key-1");
    EXPECT_TRUE(LogHas("Sleeping for 1 s"));
    const std::string stored = StoreFile("system.json");
    EXPECT_NE(stored.find("\"hub-key-1\""), std::string::npos) << stored.substr(0, 200);
    EXPECT_LT(stored.size(), 1000u);
    ExpectNoSecretsLogged();
}

std::string HostileKeyName(const ::testing::TestParamInfo<std::string>& info) {
    static const char* const kNames[] = {"LineBreak", "NotUtf8", "TooLongForAHeader", "Escape"};
    return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Keys, HostileKeyTest,
                         ::testing::Values("hub-key-1\r\nX-Injected: 1", "hub-\xff\xfekey", std::string(65534, 'k'),
                                           "key\x1b[2J"),
                         HostileKeyName);

// A stored key that could never be sent (written by an older daemon, or by hand) is no key: a new
// one is asked for.
TEST_F(SessionTest, AStoredKeyThatCannotTravelInAHeaderIsReplaced) {
    StoreSystem("{\"address\": \"\", \"id\": \"\", \"security_key\": \"bad\\r\\nkey\", \"mac\": \"\", "
                "\"hubid\": \"hub-1\", \"siteid\": \"site-1\"}");
    http_.Route("/hub/getKey", {{200, "hub-key-1"}});
    Make();
    handler_->Init();
    ASSERT_TRUE(shard_.WaitConnections(1, 5s));
    EXPECT_EQ(shard_.Handshakes().at(0).Header("Auth"), "hub-key-1");
    EXPECT_EQ(StoreFile("system.json").find("bad"), std::string::npos);
}

// The connections a fake server accepted and has not seen closed.
std::size_t OpenAt(const FakeWsServer& server) {
    std::size_t open = 0;
    for (std::size_t i = 0; i < server.Connections(); ++i) open += server.Closed(i) ? 0 : 1;
    return open;
}

TEST_F(SessionTest, SystemReportsInABurstLeaveOneCloudConnection) {
    ASSERT_EQ(bus_.Subscribe("pt:j1/mt:evt/rt:app/rn:vinculum/ad:1"), "");
    StartConnected();
    constexpr int kReports = 40;
    for (int i = 0; i < kReports; ++i)
        hub_.Publish("pt:j1/mt:evt/rt:app/rn:vinculum/ad:1",
                     R"({"type":"evt.systemos.system_report","serv":"system","val_t":"object",)"
                     R"("val":{"osInfo":{"netInterfaces":[{},{"hardwareaddr":"b8:27:eb:01:02:)" +
                         std::to_string(10 + i) + R"("}]}}})");
    ASSERT_TRUE(log_.WaitFor("Msg with type: evt.systemos.system_report"));
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("Msg with type: evt.systemos.system_report") == kReports; }));
    // Once the reports are handled and the last dial is done, one connection is left, and it is the
    // session's.
    ASSERT_TRUE(WaitUntil([&] {
        bool settled = false;
        peer().RunOnLoop([&] { settled = peer().socket().Open() && !peer().socket().Dialling(); });
        return settled && OpenAt(shard_) == 1;
    }, 10s)) << OpenAt(shard_) << " connections open of " << shard_.Connections();
    EXPECT_TRUE(peer().socket().IsConnected);
    EXPECT_EQ(lifecycle_.ConnectionState(), "CONNECTED");
    shard_.SendText(R"({"resp_to":"after-the-burst","message":{"task":"cmd.system.initinfo","parameters":{"heartbeat":0}}})");
    ASSERT_TRUE(WaitUntil([&] {
        const auto n = shard_.Connections();
        return n > 0 && !shard_.Frames(n - 1).empty();
    }));
    EXPECT_EQ(cloud::ReadString(shard_.Frames(shard_.Connections() - 1)[0].data, {"corid"}), "after-the-burst");
}

TEST_F(SessionTest, AFrameThatBreaksTheProtocolEndsTheSessionWithinASecondAndTheTickerRedials) {
    ScriptedWsPeer bad({"", ScriptedWsPeer::Frame(1, "\xff\xfe"), ""});
    http_.Route("/hub/getShardUrl", {{200, bad.Url()}});
    Make();
    handler_->Init();
    ASSERT_TRUE(bad.WaitAccepted(1, 5s));
    handler_->Start(5);
    // The peer holds its end open: only the close's own deadline ends the connection.
    ASSERT_TRUE(log_.WaitFor("<flh> Connection to shard-server lost: "));
    EXPECT_TRUE(bad.WaitAccepted(2, 5s)) << "the next tick redials";
}

// Behind an https cloud service the hub key must never travel in clear to the shard.
class SessionTlsTest : public BridgeFixture {
protected:
    void SetUp() override {
        BridgeFixture::SetUp();
        const char* old = getenv("SSL_CERT_FILE");
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
    }
    void TearDown() override {
        BridgeFixture::TearDown();
        if (saved_)
            setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }
    static FakeWsOptions Tls(const TlsFiles& pki) {
        FakeWsOptions o;
        o.tls = true;
        o.pki = pki;
        return o;
    }
    TempDir dir_;
    TlsFiles pki_ = MakeTestPki(dir_ / "pki");
    std::optional<std::string> saved_;
};

TEST_F(SessionTlsTest, ShardUrlWithoutTlsBehindAnHttpsServiceIsRefusedLikeAFailedAttempt) {
    FakeHttpServer https(true, pki_);
    FakeWsServer tls_shard(Tls(pki_));
    https.Route("/hub/getKey", {{200, "hub-key-1"}});
    https.Route("/hub/getShardUrl", {{200, shard_.Url()}, {200, tls_shard.Url()}});
    Make(false, https.BaseUrl());
    handler_->Init();
    ASSERT_TRUE(tls_shard.WaitConnections(1, 5s));
    EXPECT_EQ(tls_shard.Handshakes().at(0).Header("Auth"), "hub-key-1");
    EXPECT_TRUE(shard_.Handshakes().empty()) << "the plain shard was never dialled";
    EXPECT_TRUE(LogHas("<flh> Refused a shard URL without TLS behind an https cloud service"));
    EXPECT_TRUE(LogHas("Sleeping for 1 s"));
    EXPECT_EQ(peer().ShardURL(), tls_shard.Url());
    ExpectNoSecretsLogged();
}

}  // namespace
}  // namespace lokmar::bridge
