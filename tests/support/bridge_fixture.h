#pragma once
// A bridge handler wired to a real broker, a hub peer that plays the hub's cloud bridge (and, for
// feature tests, the locks and the hub core), and the fake cloud.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/lokmar_handler.h"
#include "lokmar_handler_peer.h"
#include "bus/hub_message.h"
#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar::test {

inline const char* const kBridgeResponseTopic = "pt:j1/mt:rsp/rt:app/rn:lokmar/ad:response";

class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bus_.Connect(), "");
        ASSERT_EQ(bus_.Subscribe(kBridgeResponseTopic), "");
        hub_.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
        hub_.OnMessage([this](const RawMessage& m) {
            if (m.topic != "pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1" || !serve_diagnostics_) return;
            const bus::HubMessage req = bus::HubMessage::FromBytes(m.payload);
            hub_.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":{"hubid":"hub 1","SITEID":"site&1","BackendVersion":3},"corid":")" +
                                              req.uid + "\"}");
        });
        http_.Route("/hub/getKey", {{200, "hub-key-1"}});
        http_.Route("/hub/getShardUrl", {{200, shard_.Url()}});
    }
    void TearDown() override {
        if (handler_) handler_->Stop();
    }

    void Make(bool debug = false, std::string server_uri = "") {
        if (server_uri.empty()) server_uri = http_.BaseUrl();
        handler_ = std::make_unique<bridge::LokmarHandler>(bus_, store_dir_.path() + "/data/db", debug,
                                                           server_uri, "configured-key", lifecycle_, api_, timings_);
    }

    // The daemon's whole wiring: every bridge topic subscribed, the handler built, connected to the
    // fake shard and started with a ticker that stays out of the way.
    void StartConnected(int poll_time_sec = 100000) {
        for (const auto& topic : bridge::LokmarHandler::Topics()) ASSERT_EQ(bus_.Subscribe(topic), "");
        Make();
        handler_->Init();
        handler_->Start(poll_time_sec);
        ASSERT_TRUE(shard_.WaitConnections(1, 5s));
        ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    }

    std::string StoreFile(const std::string& name) { return ReadText(store_dir_ / ("data/db/Requests/" + name)); }
    void StoreSystem(const std::string& json) { WriteText(store_dir_ / "data/db/Requests/system.json", json); }
    void StoreList(const std::string& json) { WriteText(store_dir_ / "data/db/Requests/list.json", json); }

    bool LogHas(const std::string& s) { return log_.Contains(s); }

    void ExpectNoSecretsLogged() {
        for (const auto& line : log_.Lines()) {
            for (const char* secret : {"hub-key-1", "hub-key-2", "configured-key"})
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }

    LogCapture log_;
    Timings timings_ = FastTimings();
    Broker broker_;
    RawPeer hub_{broker_.port()};
    std::atomic<bool> serve_diagnostics_{true};
    bus::BusClient bus_{bus::BusSettings{broker_.uri(), "bridge-test", "", "", true, 1, 1}, timings_};
    bus::HubApiClient api_{"bridge-test", bus_, false, timings_};
    FakeHttpServer http_;
    FakeWsServer shard_;
    Lifecycle lifecycle_;
    TempDir store_dir_;
    std::unique_ptr<bridge::LokmarHandler> handler_;
    // The handler's state and features, for the checks.
    bridge::LokmarHandlerPeer peer() { return bridge::LokmarHandlerPeer(*handler_); }
};

}  // namespace lokmar::test
