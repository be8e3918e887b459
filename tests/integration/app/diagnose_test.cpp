// The field diagnosis, run as an operator runs it: the real binary against a real broker and the
// fake cloud with TLS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "bus/hub_message.h"
#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar {
namespace {

using namespace lokmar::test;
using bus::HubMessage;
namespace fs = std::filesystem;

const char* const kPassword = "pw-never-shown-7c1";
const char* const kSecurityKey = "key-never-shown-41d";
const char* const kHubKey = "hubkey-never-shown-9e2";

// Every entry under `root` with its type, mode, modification time and, for a file, its content.
std::map<std::string, std::string> Listing(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) v += " " + ReadText(e.path());
        out[e.path()] = v;
    }
    return out;
}

// Sets an environment variable for the test's children, and puts it back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { old_ ? (void)::setenv(name_, old_->c_str(), 1) : (void)::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

FakeWsOptions WithTls(const TlsFiles& pki) {
    FakeWsOptions o;
    o.tls = true;
    o.pki = pki;
    return o;
}

// The cloud service (key and shard URL) and its shard, both with TLS from one test authority.
struct Cloud {
    explicit Cloud(const CertValidity& validity = {}, const std::string& host = "localhost")
        : pki(MakeTestPki(dir / "pki", host, validity)), shard(WithTls(pki)), service(true, pki) {
        service.Route("/hub/getShardUrl", {{200, shard.Url()}});
        service.Route("/hub/getKey", {{200, kHubKey}});
    }
    TempDir dir;
    TlsFiles pki;
    FakeWsServer shard;
    FakeHttpServer service;
};

// Plays the hub core (the site, with one lock) and the cloud bridge (the hub's identity).
void ServeSite(RawPeer& core) {
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:vinculum/ad:1");
    core.Subscribe("pt:j1/mt:cmd/rt:app/rn:clbridge/ad:1");
    core.OnMessage([&core](const RawMessage& m) {
        const HubMessage req = HubMessage::FromBytes(m.payload);
        if (req.type == "cmd.clbridge.get_diagnostics")
            core.Publish(req.response_to, R"({"type":"evt.clbridge.diagnostics_report","serv":"clbridge","val_t":"object",)"
                                          R"("val":{"HubId":"hub-1","SiteId":"site-1","BackendVersion":3},"corid":")" + req.uid + "\"}");
        if (req.type == "cmd.pd7.request")
            core.Publish(req.response_to,
                         R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"errors":null,"cmd":"get",)"
                         R"("param":{"device":[{"id":1,"model":"zw_270_9_1"}],"thing":[],"room":[],"area":[]},"success":true},)"
                         R"("corid":")" + req.uid + "\"}");
    });
}

struct Settings {
    std::string broker;
    std::string server;
    bool debug = false;
    std::string user = "lokmar";
    std::string password = kPassword;
    std::string log_file;  // empty: under the work directory's log/
};

// A work directory as a start leaves it: the live configuration, the manifest, a stored identity.
void PrepareWorkDir(const TempDir& dir, const Settings& s) {
    fs::create_directories(dir / "defaults");
    fs::copy_file(fs::path(LOKMAR_SOURCE_DIR) / "defaults/app-manifest.json", dir / "defaults/app-manifest.json");
    nlohmann::ordered_json cfg = {{"mqtt_server_uri", s.broker},    {"mqtt_server_username", s.user},
                                  {"mqtt_server_password", s.password}, {"mqtt_client_id_prefix", "lokmar_it"},
                                  {"log_file", s.log_file.empty() ? dir / "log/lokmar.log" : s.log_file},
                                  {"log_level", "trace"},           {"poll_time_sec", 30},
                                  {"server_uri", s.server},         {"security_key", kSecurityKey},
                                  {"debug_mode", s.debug}};
    WriteText(dir / "data/config.json", cfg.dump());
    ::chmod((dir / "data/config.json").c_str(), 0600);
    fs::create_directories(dir / "log");
}

void StoreIdentity(const TempDir& dir) {
    WriteText(dir / "data/db/Requests/system.json",
              std::string("{\n\t\"address\": \"\",\n\t\"id\": \"\",\n\t\"security_key\": \"") + kHubKey +
                  "\",\n\t\"mac\": \"\",\n\t\"hubid\": \"hub-1\",\n\t\"siteid\": \"site-1\"\n}");
}

struct Outcome {
    int status = -1;
    std::string text, json_text, errors;
    nlohmann::json json;

    const nlohmann::json* Step(const std::string& name) const {
        for (const auto& s : json["steps"])
            if (s["name"] == name) return &s;
        return nullptr;
    }
    std::string Status(const std::string& name) const {
        const auto* s = Step(name);
        return s ? (*s)["status"].get<std::string>() : "(absent)";
    }
};

// Runs the diagnosis twice, as text and as JSON, and checks what both forms must hold whatever the
// outcome: the same steps with the same statuses, one line each and the verdict; a cause and a
// check for each failure; the same exit status; no secret anywhere; nothing on disk changed.
Outcome Diagnose(const TempDir& dir) {
    const auto before = Listing(dir.path());
    Outcome r;
    Process text({LOKMAR_BINARY, "--diagnose", "-c", dir.path()});
    r.status = text.Wait(70s);
    r.text = text.Stdout();
    r.errors = text.Stderr();
    Process json({LOKMAR_BINARY, "-diagnose", "--json", "-c", dir.path()});
    EXPECT_EQ(json.Wait(70s), r.status);
    r.json_text = json.Stdout();
    r.errors += json.Stderr();
    r.json = nlohmann::json::parse(r.json_text, nullptr, false);
    EXPECT_FALSE(r.json.is_discarded()) << r.json_text;
    if (r.json.is_discarded()) return r;

    EXPECT_EQ(r.json["exit"], r.status) << r.json_text;
    EXPECT_EQ(r.errors, "");
    std::istringstream lines(r.text);
    std::string line;
    for (const auto& s : r.json["steps"]) {
        const std::string status = s["status"], name = s["name"];
        EXPECT_TRUE(status == "ok" || status == "FAIL" || status == "skip") << status;
        EXPECT_TRUE(s["ms"].is_number_integer());
        EXPECT_EQ(status == "FAIL", !s["cause"].get<std::string>().empty() && !s["check"].get<std::string>().empty()) << name;
        if (!std::getline(lines, line)) {
            ADD_FAILURE() << "a step without its line:\n" << r.text;
            return r;
        }
        EXPECT_EQ(line.rfind(status + std::string(5 - status.size(), ' ') + name + " ", 0), 0u) << line;
        if (status == "FAIL") {
            EXPECT_NE(line.find("; likely cause: "), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "verdict: " + r.json["verdict"].get<std::string>());
    EXPECT_FALSE(std::getline(lines, line)) << "nothing after the verdict: " << line;

    for (const char* secret : {kPassword, kSecurityKey, kHubKey}) {
        EXPECT_EQ(r.text.find(secret), std::string::npos) << secret << " shown:\n" << r.text;
        EXPECT_EQ(r.json_text.find(secret), std::string::npos) << secret << " shown";
    }
    EXPECT_EQ(Listing(dir.path()), before) << "the diagnosis changed the work directory";
    return r;
}

std::string Day(std::chrono::seconds from_now) {
    const std::time_t t = std::time(nullptr) + from_now.count();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// What each fault looks like to the operator: the step that fails, what it found, and its likely
// cause; the steps that depend on it are skipped, not tried.
TEST(Diagnosis, NamesTheStepThatFailsAndWhy) {
    using namespace std::chrono;
    constexpr auto kDay = seconds(24 * 3600);
    struct World {
        std::unique_ptr<Broker> broker;
        std::unique_ptr<RawPeer> core;
        std::unique_ptr<Cloud> cloud;
        std::unique_ptr<Cloud> stranger;
        std::unique_ptr<ScopedEnv> trust;
        Settings settings;
        std::string config_text;  // replaces the configuration when set
    };
    // A broker with the hub core on it, and a cloud this hub trusts.
    auto healthy = [](World& w, const CertValidity& validity = {}, const std::string& host = "localhost") {
        w.broker = std::make_unique<Broker>();
        w.core = std::make_unique<RawPeer>(w.broker->port());
        ServeSite(*w.core);
        w.cloud = std::make_unique<Cloud>(validity, host);
        w.trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", w.cloud->pki.ca_cert);
        w.settings.broker = w.broker->uri();
        w.settings.server = w.cloud->service.BaseUrl();
    };
    struct Case {
        const char* what;
        std::function<void(World&)> set_up;
        int exit_status;
        const char* step;
        std::vector<std::string> detail, cause;
        std::vector<const char*> skipped;
    };
    const Case cases[] = {
        {"broker down",
         [&](World& w) {
             healthy(w);
             w.core.reset();
             w.broker->Stop();
         },
         1, "broker-connect", {"refused by 127.0.0.1:"}, {"nothing listens there"}, {"broker-mqtt", "hub-core", "daemon"}},
        {"credentials refused",
         [&](World& w) {
             healthy(w);
             w.core.reset();
             w.broker = std::make_unique<Broker>(std::vector<std::pair<std::string, std::string>>{{"lokmar", "the-right-one"}});
             w.settings.broker = w.broker->uri();
         },
         1, "broker-mqtt", {"refused: not authorised (CONNACK 5)"}, {"refuses the configured credentials (user \"lokmar\")"},
         {"hub-core", "daemon"}},
        {"untrusted certificate",
         [&](World& w) {
             healthy(w);
             w.stranger = std::make_unique<Cloud>();
             w.trust = std::make_unique<ScopedEnv>("SSL_CERT_FILE", w.stranger->pki.ca_cert);
         },
         1, "cloud-tls", {"untrusted certificate for \"localhost\" issued by \"lokmar test CA "}, {"trust store"},
         {"shard-url", "shard-lookup", "shard-connect", "shard-tls"}},
        {"name that does not resolve",
         [&](World& w) {
             healthy(w);
             w.settings.server = "https://cloud.diagnosis.invalid";
         },
         1, "cloud-lookup", {"\"cloud.diagnosis.invalid\" does not resolve"}, {"DNS"},
         {"cloud-connect", "cloud-tls", "shard-url"}},
        {"clock before the certificate's validity",
         [&](World& w) { healthy(w, CertValidity{2 * kDay, 3 * kDay}); },
         1, "cloud-tls", {"is not yet valid: it starts on " + Day(2 * kDay), "this hub's clock reads " + Day(seconds(0))},
         {"start"}, {"shard-url"}},
        {"expired certificate",
         [&](World& w) { healthy(w, CertValidity{-3 * kDay, -2 * kDay}); },
         1, "cloud-tls", {"expired on " + Day(-2 * kDay), "this hub's clock reads "}, {"expired"}, {"shard-url"}},
        {"certificate for another host",
         [&](World& w) { healthy(w, {}, "cloud.example"); },
         1, "cloud-tls", {"host-name mismatch: the certificate is for \"cloud.example\", not \"localhost\""},
         {"does not cover"}, {"shard-url"}},
        {"security key refused",
         [&](World& w) {
             healthy(w);
             w.cloud->service.Route("/hub/getShardUrl", {{401, "no"}});
         },
         1, "shard-url", {"answered status 401"}, {"refuses this hub's security key"}, {"shard-lookup", "shard-tls"}},
        {"cloud service that never answers",
         [&](World& w) {
             healthy(w);
             w.cloud->service.Stall("/hub/getShardUrl");
         },
         1, "shard-url", {"within 8000 ms"}, {"does not answer"}, {"shard-tls"}},
        {"configuration unusable",
         [&](World& w) {
             healthy(w);
             w.config_text = "{\"poll_time_sec\": \"30\"}";
         },
         2, "configuration", {"poll_time_sec: expected an integer, found a string"}, {"exit status 2"},
         {"clock", "work-dir", "broker-lookup", "daemon", "cloud-tls", "shard-tls"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        c.set_up(w);
        TempDir dir;
        PrepareWorkDir(dir, w.settings);
        StoreIdentity(dir);
        if (!w.config_text.empty()) WriteText(dir / "data/config.json", w.config_text);
        const Outcome r = Diagnose(dir);
        EXPECT_EQ(r.status, c.exit_status) << r.text;
        const auto* step = r.Step(c.step);
        ASSERT_TRUE(step) << r.text;
        EXPECT_EQ((*step)["status"], "FAIL") << r.text;
        for (const auto& d : c.detail) EXPECT_NE((*step)["detail"].get<std::string>().find(d), std::string::npos) << d << "\n" << r.text;
        for (const auto& d : c.cause) EXPECT_NE((*step)["cause"].get<std::string>().find(d), std::string::npos) << d << "\n" << r.text;
        for (const char* s : c.skipped) EXPECT_EQ(r.Status(s), "skip") << s << "\n" << r.text;
        EXPECT_EQ(r.json["verdict"].get<std::string>().rfind("FAIL", 0), 0u) << r.text;
        if (c.exit_status == 1) {
            EXPECT_EQ(r.Status("configuration"), "ok") << r.text;
        }
    }
}

// Debug mode: the cloud is not the daemon's business, so its steps are skipped, not failed; and a
// first start's directory (no live configuration yet) is diagnosed from the defaults, untouched.
TEST(Diagnosis, DebugModeSkipsTheCloudAndAFreshDirectoryStaysAsItWas) {
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    TempDir dir;
    Settings s;
    s.broker = broker.uri();
    s.debug = true;
    PrepareWorkDir(dir, s);
    fs::rename(dir / "data/config.json", dir / "defaults/config.json");
    fs::remove(dir / "data");
    const Outcome r = Diagnose(dir);
    EXPECT_EQ(r.status, 1) << r.text;  // no daemon runs
    EXPECT_EQ(r.Status("daemon"), "FAIL") << r.text;
    EXPECT_NE(r.Step("configuration")->at("detail").get<std::string>().find("does not exist yet"), std::string::npos) << r.text;
    for (const char* name : {"configuration", "clock", "work-dir", "store", "broker-lookup", "broker-connect", "broker-mqtt", "hub-core"})
        EXPECT_EQ(r.Status(name), "ok") << name << "\n" << r.text;
    for (const char* name : {"cloud-lookup", "cloud-tls", "shard-url", "shard-tls"}) {
        EXPECT_EQ(r.Status(name), "skip") << name;
        EXPECT_NE(r.Step(name)->at("detail").get<std::string>().find("debug mode"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir / "data"));
}

// Everything up, with the daemon running beside the diagnosis: every step ok, and the daemon's
// sessions with the broker and the shard go on undisturbed.
TEST(Diagnosis, EverythingUpPassesWithoutDisturbingARunningDaemon) {
    Broker broker;
    RawPeer core(broker.port());
    ServeSite(core);
    Cloud cloud;
    ScopedEnv trust("SSL_CERT_FILE", cloud.pki.ca_cert);
    TempDir dir, logs;
    Settings s;
    s.broker = broker.uri();
    s.server = cloud.service.BaseUrl();
    // The daemon's log goes on growing: outside the directory compared before and after.
    s.log_file = logs / "lokmar.log";
    PrepareWorkDir(dir, s);

    Process daemon({LOKMAR_BINARY, "-c", dir.path()});
    ASSERT_TRUE(cloud.shard.WaitConnections(1, 30s)) << ReadText(s.log_file);
    // The daemon has stored its identity and key; let it settle before the listing is taken.
    ASSERT_TRUE(WaitUntil([&] { return ReadText(s.log_file).find("<flh> Connected to server") != std::string::npos; }, 10s));
    const std::size_t requests = cloud.service.Requests().size();

    const Outcome r = Diagnose(dir);
    EXPECT_EQ(r.status, 0) << r.text;
    for (const auto& step : r.json["steps"]) EXPECT_EQ(step["status"], "ok") << step.dump() << "\n" << r.text;
    EXPECT_EQ(r.json["verdict"], "ok: every step the daemon needs works");
    EXPECT_NE(r.Step("daemon")->at("detail").get<std::string>().find("answers discovery"), std::string::npos);
    EXPECT_NE(r.Step("store")->at("detail").get<std::string>().find("hub id \"hub-1\", site id \"site-1\", hub key stored"),
              std::string::npos)
        << r.text;
    EXPECT_NE(r.Step("shard-url")->at("detail").get<std::string>().find(cloud.shard.Url()), std::string::npos);

    // Two diagnoses asked for the shard URL with the configured key, as the daemon does.
    const auto asked = cloud.service.Requests();
    ASSERT_EQ(asked.size(), requests + 2);
    EXPECT_EQ(asked.back().target, "/hub/getShardUrl");
    EXPECT_EQ(asked.back().Header("Auth"), kSecurityKey);

    // The shard saw TLS only: no second upgrade, and the daemon's session is still the one open.
    EXPECT_EQ(cloud.shard.Handshakes().size(), 1u);
    EXPECT_EQ(cloud.shard.Connections(), 1u);
    EXPECT_FALSE(cloud.shard.Closed(0));
    EXPECT_TRUE(daemon.Running());
    const std::string log = ReadText(s.log_file);
    EXPECT_EQ(log.find("Connection lost"), std::string::npos) << log;
    EXPECT_EQ(log.find("Disconnected from server"), std::string::npos) << log;
    // And it still answers on the bus.
    RawPeer ui(broker.port());
    ui.Subscribe("pt:j1/mt:evt/rt:discovery");
    ui.Publish("pt:j1/mt:cmd/rt:discovery", "{}");
    EXPECT_TRUE(ui.WaitFor("pt:j1/mt:evt/rt:discovery", 1, 5s));
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(10s), 0);
}

}  // namespace
}  // namespace lokmar
