/*
 * Runs the hub command router against a real MQTT broker and checks what it replies, logs and
 * saves. A test publishes a command as a raw peer; the router gets it through its bus client, acts
 * on the lifecycle and configuration objects it shares with the fixture, and answers on the topic
 * the command named or on a fallback topic. Replies are matched to commands by corid, which
 * repeats the command's uid. Where a command has no reply, the tests wait for a log line or a
 * changed file, or send one more command that does get one.
 */
#include "router/from_hub_router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log.h"
#include "test_support.h"
#include "util/json_write.h"

namespace lokmar {
namespace {

using namespace lokmar::test;
using bus::HubMessage;
using bus::Json;

// Send publishes to the first topic and names the second as the reply topic unless told otherwise;
// the third is where replies go when a command names no usable one.
const char* const kCmdTopic = "pt:j1/mt:cmd/rt:ad/rn:qorva-lokmar/ad:1";
const char* const kUiTopic = "pt:j1/mt:rsp/rt:app/rn:fimpui/ad:1";
const char* const kFallbackTopic = "pt:j1/mt:evt/rt:ad/rn:qorva-lokmar/ad:1";

// A router on a real broker, with the hub's user interface as a raw peer.
class RouterTest : public ::testing::Test {
protected:
    // The order matters: the configuration file must exist before it is loaded, and the peer
    // subscribes to both reply topics before the router starts, so that no reply is missed. The
    // two states set here are the ones later tests expect to read back.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "defaults");
        // Tests work on a copy in the temporary directory, so one of them can delete the manifest
        // without touching the source tree.
        std::filesystem::copy_file(std::string(LOKMAR_SOURCE_DIR) + "/defaults/app-manifest.json",
                                   dir_ / "defaults/app-manifest.json");
        // Only some fields are given. The two secrets have recognisable values, so that tests can
        // look for them in replies, logs and the saved file.
        WriteText(dir_ / "data/config.json",
                  R"({"mqtt_server_uri":"tcp://localhost:1883","mqtt_server_password":"mqtt-secret","security_key":"cloud-secret",)"
                  R"("log_level":"info","poll_time_sec":30,"debug_mode":true})");
        configs_.WorkDir = dir_.path();
        configs_.path = dir_ / "data/config.json";
        ASSERT_EQ(configs_.LoadFromFile(), "");
        lifecycle_.SetAppState("RUNNING");
        lifecycle_.SetConnectionState("CONNECTING");
        ASSERT_EQ(bus_.Connect(), "");
        ui_.Subscribe(kUiTopic);
        ui_.Subscribe(kFallbackTopic);
        if (StartsInSetUp()) StartRouter();
    }
    void TearDown() override {
        // The pointer is still null when a test that starts the router itself fails before doing
        // so. The log level outlives the fixture, so it is put back for the next test.
        if (router_) router_->Stop();
        logx::SetLevel(logx::Level::Info);
    }
    // A test class that must prepare the broker first overrides this to return false and calls
    // StartRouter itself.
    virtual bool StartsInSetUp() const { return true; }
    void StartRouter() {
        router_ = std::make_unique<FromHubRouter>(bus_, lifecycle_, configs_);
        router_->Start();
    }

    // Sends a command and returns the uid it carried.
    std::string Send(const std::string& type, const std::string& val_t, const std::string& val,
                     const std::string& resp_to = kUiTopic, const std::string& serv = "qorva-lokmar") {
        // The message is built with a null value, then the 10 characters "val":null are swapped
        // for the raw text in val. So val must be JSON as written, a string bringing its own
        // quotes, and it may disagree with val_t, which the tests of malformed commands need.
        HubMessage m = HubMessage::New(type, serv, val_t, nullptr);
        m.response_to = resp_to;
        std::string payload = m.Serialize();
        payload.replace(payload.find("\"val\":null"), 10, "\"val\":" + val);
        ui_.Publish(kCmdTopic, payload);
        return m.uid;
    }

    // The next reply on `topic` not yet taken, parsed; fails the test when none comes. Counting
    // taken replies (not the ones seen so far) keeps a reply that beats the call from being missed.
    Json NextReply(const std::string& topic = kUiTopic) {
        // The second call for a topic, for example, waits until two messages have arrived there
        // and returns the one at index 1.
        const std::size_t n = ++taken_[topic];
        if (!ui_.WaitFor(topic, n, 10s)) {
            ADD_FAILURE() << "no reply on " << topic;
            return Json();
        }
        return Json::parse(ui_.Received(topic)[n - 1].payload);
    }

    // Proves the router handled everything sent so far by a round trip of its own.
    void Drain() {
        // Any new message on kUiTopic ends the wait, so take outstanding replies before calling
        // this. The reply it causes is not counted in taken_: a NextReply after Drain would return
        // that state report.
        const std::size_t n = ui_.Received(kUiTopic).size();
        Send("cmd.app.get_state", "null", "null");
        ASSERT_TRUE(ui_.WaitFor(kUiTopic, n + 1, 10s));
    }

    // Replies already handed out by NextReply, per topic; a topic not seen before starts at 0.
    std::map<std::string, std::size_t> taken_;

    // Declaration order carries the lifetimes: the broker comes before the peer and the client
    // that need its port and address, and the router, which is given the three objects above it,
    // comes last and is destroyed first.
    TempDir dir_;
    Broker broker_;
    RawPeer ui_{broker_.port()};
    bus::BusClient bus_{bus::BusSettings{broker_.uri(), "router-test", "", ""}, FastTimings()};
    Lifecycle lifecycle_;
    Configs configs_;
    std::unique_ptr<FromHubRouter> router_;
};

// Commands the broker kept (retained) for the application are handed over as the router
// subscribes, on both of its topics: none may be lost at start.
class RouterStartTest : public RouterTest {
protected:
    bool StartsInSetUp() const override { return false; }
};

TEST_F(RouterStartTest, RetainedCommandsWaitingAtStartAreHandled) {
    std::set<std::string> uids;
    for (const std::string topic : {"pt:j1/mt:cmd/rt:dev/rn:qorva-lokmar/ad:1", kCmdTopic}) {
        HubMessage m = HubMessage::New("cmd.app.get_state", "qorva-lokmar", "null", nullptr);
        m.response_to = kUiTopic;
        // The -r flag makes the broker keep the message. One is kept per topic, so the two
        // commands need different topics to both be waiting.
        Process pub({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_.port()), "-q", "1",
                     "-r", "-t", topic, "-m", m.Serialize()});
        ASSERT_EQ(pub.Wait(), 0) << pub.Stderr();
        uids.insert(m.uid);
    }
    // Both are held by the broker before the router starts: a peer that subscribes now gets them.
    RawPeer early(broker_.port());
    // The + stands for one topic level, here rt:dev or rt:ad, so this one filter covers both
    // commands.
    early.Subscribe("pt:j1/mt:cmd/+/rn:qorva-lokmar/#");
    ASSERT_TRUE(early.WaitFor("pt:j1/mt:cmd/+/rn:qorva-lokmar/#", 2));

    StartRouter();
    ASSERT_TRUE(ui_.WaitFor(kUiTopic, 2, 10s)) << ui_.Received(kUiTopic).size() << " of 2 answered";
    // Compared as sets because the two answers may come in either order. One command answered
    // twice would leave a single corid and fail.
    std::set<std::string> corids;
    for (const auto& reply : ui_.Received(kUiTopic)) corids.insert(Json::parse(reply.payload)["corid"].get<std::string>());
    EXPECT_EQ(corids, uids);
}

// Every message the bus client hands over is logged on arrival at debug level, whatever it is for.
TEST_F(RouterTest, EveryMessageIsLoggedOnArrival) {
    LogCapture log;
    logx::SetLevel(logx::Level::Debug);
    // Without this subscription the broker would not pass the two device messages below to the bus
    // client.
    ASSERT_EQ(bus_.Subscribe("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/#"), "");
    Send("cmd.app.get_state", "null", "null", kUiTopic, "lokmar");  // another service's
    ui_.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", R"({"type":"evt.lock.report","serv":"door_lock"})");
    ui_.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0", "not json");
    Drain();
    // Four is the three messages sent above, the unparsable one included, plus the state request
    // made by Drain.
    EXPECT_TRUE(WaitUntil([&] { return log.Count("New hub msg") == 4; })) << log.Count("New hub msg") << " of 4";
}

TEST_F(RouterTest, ManifestWithStateCarriesLiveStatesAndMaskedConfiguration) {
    const std::string uid = Send("cmd.app.get_manifest", "string", R"("manifest_state")");
    const Json reply = NextReply();
    EXPECT_EQ(reply["type"], "evt.app.manifest_report");
    EXPECT_EQ(reply["serv"], "qorva-lokmar");
    EXPECT_EQ(reply["val_t"], "object");
    EXPECT_EQ(reply["corid"], uid);
    EXPECT_EQ(reply["ver"], "1");
    EXPECT_TRUE(reply["tags"].is_null());
    EXPECT_TRUE(reply["props"].is_null());
    // These two keys must be missing altogether, whereas tags and props are present with a null
    // value.
    EXPECT_FALSE(reply.contains("resp_to"));
    EXPECT_FALSE(reply.contains("src"));
    const Json& v = reply["val"];
    EXPECT_EQ(json::Compact(v["app_state"]), json::Compact(AppStatesJson(lifecycle_.GetAllStates())));
    EXPECT_EQ(json::Compact(v["config_state"]), json::Compact(configs_.ToJson(true)));
    EXPECT_EQ(v["config_state"]["mqtt_server_password"], "********");
    EXPECT_EQ(v["config_state"]["security_key"], "********");
    EXPECT_EQ(v["ui_buttons"][0]["id"], "reconnect");

    // With a value other than "manifest_state" the reply still comes, but the configuration is
    // null and the app state blank, although the lifecycle is at RUNNING.
    Send("cmd.app.get_manifest", "string", R"("other")");
    const Json plain = NextReply();
    EXPECT_TRUE(plain["val"]["config_state"].is_null());
    EXPECT_EQ(plain["val"]["app_state"]["app"], "");
}

TEST_F(RouterTest, ManifestRequestsThatGetNoReply) {
    LogCapture log;
    Send("cmd.app.get_manifest", "object", R"({"a":1})");
    ASSERT_TRUE(log.WaitFor("Incorrect request format "));
    // The router is already running when the file goes, so the failure below also shows that the
    // manifest is read on request and not kept from the start.
    std::filesystem::remove(dir_ / "defaults/app-manifest.json");
    Send("cmd.app.get_manifest", "string", R"("manifest_state")");
    ASSERT_TRUE(log.WaitFor("Failed to load manifest file .Error :"));
    Send("cmd.app.get_state", "null", "null", kUiTopic, "lokmar");  // the wrong service
    Drain();
    const auto replies = ui_.Received(kUiTopic);
    ASSERT_EQ(replies.size(), 1u) << "only the round trip of Drain is answered";
}

TEST_F(RouterTest, RepliesWithoutUsableRespToGoToTheFallbackTopic) {
    // An empty topic names no destination, and one with the wildcard # is valid for subscribing
    // but not for publishing, so both must lead to the fallback.
    for (const std::string resp_to : {"", "pt:j1/mt:rsp/#"}) {
        const std::string uid = Send("cmd.app.get_state", "null", "null", resp_to);
        const Json reply = NextReply(kFallbackTopic);
        EXPECT_EQ(reply["corid"], uid) << "resp_to '" << resp_to << "'";
        EXPECT_EQ(json::Compact(reply["val"]),
                  R"({"app":"RUNNING","connection":"CONNECTING","config":"NOT_CONFIGURED","auth":"NA","last_error_text":"","last_error_code":""})");
    }
}

TEST_F(RouterTest, FactoryResetThenReconnect) {
    const std::string before = ReadText(configs_.path);
    Send("cmd.app.factory_reset", "null", "null");
    EXPECT_EQ(json::Compact(NextReply()["val"]),
              R"({"op":"cmd.app.factory_reset","op_status":"ok","next":"config","error_code":"","error_text":""})");
    // The reset changes app and auth but leaves the connection state alone, and the configuration
    // file stays as it was, byte for byte.
    Send("cmd.app.get_state", "null", "null");
    EXPECT_EQ(json::Compact(NextReply()["val"]),
              R"({"app":"NOT_CONFIGURED","connection":"CONNECTING","config":"NOT_CONFIGURED","auth":"NOT_AUTHENTICATED","last_error_text":"","last_error_code":""})");
    EXPECT_EQ(ReadText(configs_.path), before);

    Send("cmd.system.reconnect", "null", "null");
    const Json reconnect = NextReply();
    EXPECT_EQ(reconnect["type"], "evt.app.config_action_report");
    EXPECT_EQ(reconnect["val"]["op"], "cmd.system.reconnect");
    // Reconnecting brings only app back to RUNNING; config and auth keep what the reset gave them.
    Send("cmd.app.get_state", "null", "null");
    const Json after = NextReply()["val"];
    EXPECT_EQ(after["app"], "RUNNING");
    EXPECT_EQ(after["config"], "NOT_CONFIGURED");
    EXPECT_EQ(after["auth"], "NOT_AUTHENTICATED");
}

TEST_F(RouterTest, ExtendedReportShowsTheRecordMasked) {
    Send("cmd.config.get_extended_report", "null", "null");
    const Json reply = NextReply();
    EXPECT_EQ(reply["type"], "evt.config.extended_report");
    // Comparing the whole text also fixes the order of the fields and shows that those absent from
    // the file are reported as empty strings.
    EXPECT_EQ(json::Compact(reply["val"]),
              R"({"instance_address":"","mqtt_server_uri":"tcp://localhost:1883","mqtt_server_username":"",)"
              R"("mqtt_server_password":"********","mqtt_client_id_prefix":"","log_file":"","log_level":"info",)"
              R"("log_format":"","poll_time_sec":30,"server_uri":"","security_key":"********","configured_at":"",)"
              R"("configured_by":"","debug_mode":true})");
}

TEST_F(RouterTest, ExtendedSetTakesTheReceivedFieldsButNeverTheMask) {
    LogCapture log;
    logx::SetLevel(logx::Level::Debug);
    // One command mixes the cases: plain fields to take, a new secret, a secret sent back as its
    // mask, and a field the record doesn't have, which must not make the command fail.
    Send("cmd.config.extended_set", "object",
         R"({"log_level":"trace","mqtt_server_password":"********","security_key":"new-key","poll_time_sec":60,"unknown":1})");
    const Json reply = NextReply();
    EXPECT_EQ(reply["type"], "evt.app.config_report");
    EXPECT_EQ(reply["val"]["op_status"], "ok");
    EXPECT_EQ(reply["val"]["app_state"]["app"], "RUNNING");

    // A second Configs reads the file back, so the checks cover what was saved and not just the
    // record in memory.
    Configs saved;
    saved.path = configs_.path;
    ASSERT_EQ(saved.LoadFromFile(), "");
    EXPECT_EQ(saved.LogLevel, "trace");
    EXPECT_EQ(saved.PollTimeSec, 60);
    EXPECT_EQ(saved.MqttPassword, "mqtt-secret") << "a received mask keeps the live secret";
    EXPECT_EQ(saved.SecurityKey, "new-key");
    EXPECT_EQ(saved.MqttServerURI, "tcp://localhost:1883") << "absent fields stay";
    EXPECT_EQ(saved.ConfiguredBy, "auto");
    // The mask 0777 drops the file type bits. Only the owner may read or write the file, since it
    // holds both secrets in clear text.
    struct stat st {};
    stat(configs_.path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Wait for the line that prints the new parameters before scanning, as it is the likeliest
    // place for a secret to show.
    ASSERT_TRUE(log.WaitFor("App reconfigured . New parameters : {" + configs_.path + " "));
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.find("new-key"), std::string::npos) << line;
        EXPECT_EQ(line.find("mqtt-secret"), std::string::npos) << line;
    }
}

TEST_F(RouterTest, ExtendedSetWithAnInvalidRecordChangesNothing) {
    const std::string before = ReadText(configs_.path);
    LogCapture log;
    // Most of these objects pair a valid log_level with one bad field, so a record applied in part
    // would show up as "trace" in memory or in the file. In the last case the raw string keeps
    // \r\n as JSON escapes, which become real line breaks only when parsed.
    for (const auto& [val_t, val] : std::vector<std::pair<std::string, std::string>>{
             {"object", R"({"log_level":"trace","poll_time_sec":"60"})"},
             {"object", "[1]"},
             {"object", "null"},
             {"string", R"("log_level")"},
             // Addresses the bus client or the cloud requests could not use as they stand.
             {"object", R"({"log_level":"trace","mqtt_server_uri":"tcp://localhost:0"})"},
             {"object", R"({"log_level":"trace","mqtt_server_uri":"localhost:1883"})"},
             {"object", R"({"log_level":"trace","server_uri":"https://cloud.example/#x"})"},
             // A key that could never go into a request header.
             {"object", R"({"log_level":"trace","security_key":")" + std::string(70000, 'k') + "\"}"},
             {"object", R"({"log_level":"trace","security_key":"a\r\nb"})"}}) {
        Send("cmd.config.extended_set", val_t, val);
    }
    Drain();
    EXPECT_EQ(log.Count("Can't parse configuration object"), 9u);
    EXPECT_EQ(ReadText(configs_.path), before);
    EXPECT_EQ(configs_.LogLevel, "info");
    EXPECT_EQ(ui_.Received(kUiTopic).size(), 1u) << "only the round trip of Drain is answered";
}

TEST_F(RouterTest, ExtendedSetDropsTheServiceAddressesTrailingSlash) {
    Send("cmd.config.extended_set", "object", R"({"server_uri":"https://cloud.example/api/","mqtt_server_uri":"tcp://[::1]:1884"})");
    EXPECT_EQ(NextReply()["type"], "evt.app.config_report");
    // The round trip makes sure the router is done with the command before the test reads the
    // record they share.
    Drain();
    EXPECT_EQ(configs_.ServerURI, "https://cloud.example/api");
    EXPECT_EQ(configs_.MqttServerURI, "tcp://[::1]:1884");
    EXPECT_NE(ReadText(configs_.path).find(R"("server_uri":"https://cloud.example/api",)"), std::string::npos);
}

TEST_F(RouterTest, AConfigurationThatCannotBeSavedIsLoggedAsAnError) {
    // Even root cannot replace a directory by a file.
    std::filesystem::remove(configs_.path);
    // The subdirectory keeps the directory from being empty, so it can't be removed or replaced as
    // an empty one could.
    std::filesystem::create_directories(configs_.path + "/keep");
    std::vector<std::string> errors;
    std::mutex mu;
    logx::ScopedSink sink([&](logx::Level level, const std::string& msg) {
        std::lock_guard l(mu);
        if (level == logx::Level::Error) errors.push_back(msg);
    });
    Send("cmd.config.extended_set", "object", R"({"security_key":"new-key","poll_time_sec":60})");
    NextReply();
    Send("cmd.log.set_level", "string", R"("warn")");
    Drain();
    std::lock_guard l(mu);
    // One error for each of the two commands that save. The first still gets its reply, as
    // NextReply would otherwise fail the test.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& line : errors) {
        EXPECT_EQ(line.rfind("Can't save config file", 0), 0u) << line;
        EXPECT_NE(line.find(configs_.path), std::string::npos) << line;
        EXPECT_EQ(line.find("new-key"), std::string::npos) << line;
    }
    EXPECT_TRUE(std::filesystem::is_directory(configs_.path + "/keep"));
}

TEST_F(RouterTest, SetLevelChangesTheRunningLoggerAndSavesTheTextAsReceived) {
    LogCapture log;
    // Level names are taken in any of these spellings: "Debug" sets the debug level and is logged
    // in lower case, yet the file keeps the capital letter.
    Send("cmd.log.set_level", "string", R"("Debug")");
    ASSERT_TRUE(log.WaitFor("Log level updated to = debug"));
    EXPECT_EQ(logx::GetLevel(), logx::Level::Debug);
    EXPECT_NE(ReadText(configs_.path).find(R"("log_level":"Debug")"), std::string::npos);

    Send("cmd.log.set_level", "string", R"("WARN")");
    // There is no reply to wait for, so the saved file is the signal. Reading the level right
    // after it relies on the router setting the level before it saves.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(configs_.path).find(R"("log_level":"WARN")") != std::string::npos; }));
    EXPECT_EQ(logx::GetLevel(), logx::Level::Warning);
    // Back to a known level, so that the check below can tell that neither an unknown name nor a
    // number changed it.
    logx::SetLevel(logx::Level::Info);

    const std::string before = ReadText(configs_.path);
    Send("cmd.log.set_level", "string", R"("loud")");
    Send("cmd.log.set_level", "int", "3");
    Drain();
    EXPECT_EQ(logx::GetLevel(), logx::Level::Info);
    EXPECT_EQ(ReadText(configs_.path), before);
    EXPECT_EQ(ui_.Received(kUiTopic).size(), 1u) << "set_level has no reply";
}

}  // namespace
}  // namespace lokmar
