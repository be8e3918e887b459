// The hub identity on its own: a real broker, a peer playing the hub's cloud bridge, a store in a
// temporary directory, and the stop test, pause and MAC callback the bridge would give it.
#include "bridge/identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "test_support.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;

constexpr const char* kClbridgeTopic = "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1";
constexpr const char* kResponseTopic = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bus_.Connect(), "");
        ASSERT_EQ(bus_.Subscribe(kResponseTopic), "");
        hub_.Subscribe(kClbridgeTopic);
    }

    // The cloud bridge answers every request with `val` (a JSON value), or not at all when empty.
    void Answer(std::string val) {
        hub_.OnMessage([this, val](const RawMessage& m) {
            if (m.topic != kClbridgeTopic || val.empty()) return;
            const bus::HubMessage req = bus::HubMessage::FromBytes(m.payload);
            hub_.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":)" + val + R"(,"corid":")" + req.uid + "\"}");
        });
    }

    Identity Make() {
        return Identity(
            db_, bus_, timings_, [this] { return stopping_.load(); },
            [this](std::chrono::milliseconds) {
                if (stop_in_pause_) stopping_ = true;
                return !stopping_.load();
            },
            [this](const std::string& mac) {
                std::lock_guard l(mu_);
                macs_.push_back(mac);
            });
    }

    std::size_t Requests() { return hub_.Received(kClbridgeTopic).size(); }

    LogCapture log_;
    Timings timings_ = FastTimings();
    Broker broker_;
    RawPeer hub_{broker_.port()};
    bus::BusClient bus_{bus::BusSettings{broker_.uri(), "identity-test", "", "", true, 1, 1}, timings_};
    TempDir dir_;
    store::DocumentStore db_{dir_.path() + "/db"};
    std::atomic<bool> stopping_{false};
    bool stop_in_pause_ = false;  // a stop is asked for during the first pause
    std::mutex mu_;
    std::vector<std::string> macs_;
};

TEST_F(IdentityTest, HubInfoIsStoredBesideWhatTheRecordHeld) {
    UpdateSystemRecord(db_, [](store::SystemRecord& r) {
        r.SecurityKey = "kept-key";
        r.Mac = "aa:bb";
    });
    Answer(R"({"hubid":"hub 1","SITEID":"site&1","BackendVersion":3})");
    Identity identity = Make();
    const auto info = identity.LoadHubInfo();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->HubId, "hub 1");
    EXPECT_EQ(info->SiteId, "site&1");
    EXPECT_EQ(info->BackendVersion, 3);
    const store::SystemRecord rec = ReadSystemRecord(db_);
    EXPECT_EQ(rec.HubID, "hub 1");
    EXPECT_EQ(rec.SiteID, "site&1");
    EXPECT_EQ(rec.SecurityKey, "kept-key");
    EXPECT_EQ(rec.Mac, "aa:bb");
    EXPECT_EQ(Requests(), 1u);
}

TEST_F(IdentityTest, HubInfoFailuresCarryTheirCauseAndEndTheRetries) {
    struct Case {
        const char* name;
        std::string answer;  // empty: the cloud bridge stays silent
        bool stop_in_pause;
        std::size_t requests;
        std::string error;  // empty: any
    };
    const Case cases[] = {
        // A wrong answer is not asked again, and its cause is what the caller gets.
        {"wrong type", R"({"hubid":5,"siteid":"s"})", false, 1, "diagnostics.hubid: expected a string, found an integer"},
        {"not an object", R"(["hub"])", false, 1, "diagnostics: not an object"},
        // A version past 64 bits is refused, not wrapped to a negative one.
        {"version too large", R"({"hubid":"h","siteid":"s","BackendVersion":9223372036854775808})", false, 1,
         "diagnostics.backendversion: integer out of range"},
        // Ids that go into the key request and the handshake's headers, and could never be sent.
        {"hub id too long", R"({"hubid":")" + std::string(70000, 'h') + R"(","siteid":"s"})", false, 1,
         "diagnostics.hubid: longer than 4096 bytes (70000)"},
        {"site id with a line feed", R"({"hubid":"h","siteid":"s\nx"})", false, 1, "diagnostics.siteid: holds a control character at byte 1"},
        {"silent", "", false, 3, ""},
        // A stop during the pause ends the attempts at once instead of after all of them.
        {"stopped", "", true, 1, ""},
    };
    timings_.hub_info_attempts = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub_.Clear();
        stopping_ = false;
        stop_in_pause_ = c.stop_in_pause;
        Answer(c.answer);
        Identity identity = Make();
        const auto info = identity.LoadHubInfo();
        ASSERT_FALSE(info.ok());
        if (!c.error.empty()) {
            EXPECT_EQ(info.error(), c.error);
        }
        EXPECT_EQ(Requests(), c.requests);
        const store::SystemRecord rec = ReadSystemRecord(db_);
        EXPECT_EQ(rec.HubID, "");
        EXPECT_EQ(rec.SiteID, "");
    }
    EXPECT_EQ(log_.Count("CB response is in wrong format ."), 5u);
}

TEST_F(IdentityTest, SystemReportStoresTheSecondInterfacesAddressAndReportsIt) {
    struct Case {
        const char* val;
        const char* mac;
    };
    const Case cases[] = {
        {R"({"osInfo":{"netInterfaces":[{"hardwareaddr":"00:00"},{"hardwareaddr":"b8:27:eb:01:02:03"}]}})",
         "b8:27:eb:01:02:03"},
        {R"({"osInfo":{"netInterfaces":[{"hardwareaddr":"00:00"}]}})", ""},
        {R"({"osInfo":{"netInterfaces":[{}, {"hardwareaddr":7}]}})", ""},
        {R"({"osInfo":{"netInterfaces":{"1":{"hardwareaddr":"b8"}}}})", ""},
        {R"("b8:27:eb:01:02:03")", ""},
    };
    Identity identity = Make();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.val);
        // Each report replaces what the one before stored, an empty address included.
        UpdateSystemRecord(db_, [](store::SystemRecord& r) { r.Mac = "earlier"; });
        identity.getMAC(bus::HubMessage::FromBytes(
            std::string(R"({"type":"evt.systemos.system_report","serv":"system","val_t":"object","val":)") + c.val + "}"));
        EXPECT_EQ(ReadSystemRecord(db_).Mac, c.mac);
        expected.push_back(c.mac);
    }
    std::lock_guard l(mu_);
    EXPECT_EQ(macs_, expected) << "every report is handed on once it is stored";
}

}  // namespace
}  // namespace lokmar::bridge
