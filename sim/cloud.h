#pragma once
// The simulated cloud: the key and shard address endpoints, and a shard server that admits a hub
// by the key it was issued, announces the heartbeat, pings, sends commands with fresh correlation
// ids and time-outs, and judges every answer, or its absence once the time-out has run out.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks.h"
#include "cloud_server.h"
#include "hmp.h"

namespace sim {

struct CloudOptions {
    int port = 0;
    std::string security_key;  // the shard address is given only to this key; empty: to anyone
    int heartbeat_ms = 10000;  // announced in the initial information; pings follow at this period
    int initinfo_timeout_ms = 5000;
};

// What the cloud expects of a command it sends.
struct Expectation {
    bool answer = true;  // false: the command must go unanswered until its time-out runs out
    int code = 200;
    std::string reason = "OK";
    std::function<Problems(const Json& data)> data;  // checks "message" -> "data"
};

struct Outcome {
    enum class State { Waiting, Answered, Unanswered } state = State::Waiting;
    bool ok = false;  // as expected, in form and content
    long ms = 0;
    Json answer;
};

struct HandshakeSeen {
    int session = 0;
    std::string target, auth, hubid, siteid;
    bool admitted = false;
};

struct HttpSeen {
    std::string path;
    std::map<std::string, std::string> query;
    std::string auth;
    bool has_auth = false;
    int status = 0;
};

class Cloud {
public:
    explicit Cloud(CloudOptions options);
    ~Cloud();

    int port() const;
    std::string BaseUrl() const;
    std::string ShardUrl() const;
    const CloudOptions& options() const { return options_; }

    bool Connected() const;
    int SessionsOpened() const;
    // Waits until at least `n` sessions were opened in all and one is up.
    bool WaitSessions(int n, std::chrono::milliseconds timeout);
    std::vector<HandshakeSeen> Handshakes() const;
    std::vector<HttpSeen> HttpRequests() const;
    // The key issued for a hub and site; empty when none was.
    std::string IssuedKey(const std::string& hubid, const std::string& siteid) const;

    // Sends a command on the current session and returns its correlation id; "" without a session.
    // The id is fresh unless `corid` names one, which then stands for the latest command sent with it.
    std::string Send(const std::string& task, Json params, int timeout_ms, Expectation expect, const std::string& label,
                     const std::string& corid = "");
    // Waits until the command is answered or its time-out has run out.
    Outcome Wait(const std::string& corid);
    // The correlation id of the initial information sent on the newest session.
    std::string LastInitInfo() const;

    // Waits end early once this flag is set.
    void WatchStop(const std::atomic<bool>* stop) { stop_flag_ = stop; }

    void Kick();  // a close frame, 1001
    void Drop();  // the TCP connection, without a close frame
    // Issues new keys and closes the session with 4001 "Invalid key".
    void Rekey();

private:
    struct Pending {
        SentCommand sent;
        std::string label;
        Expectation expect;
        Clock::time_point sent_at;
        Outcome outcome;
    };

    HttpAnswer OnHttp(const HttpRequest& req);
    Admission OnUpgrade(int id, const HttpRequest& req);
    void OnOpen(int id);
    void OnText(int id, const std::string& text);
    void OnClosed(int id, const std::string& how);
    void Judge(Pending& p, const std::string& raw, const Json& answer);
    void Render(const Pending& p, const Json& data);
    void Ticker();

    CloudOptions options_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, std::string> keys_;
    std::vector<HandshakeSeen> handshakes_;
    std::vector<HttpSeen> http_;
    int current_ = 0;
    int opened_ = 0;
    std::string last_initinfo_;
    std::map<std::string, Pending> pending_;
    bool stop_ = false;
    const std::atomic<bool>* stop_flag_ = nullptr;
    std::thread ticker_;
    std::unique_ptr<CloudServer> server_;  // last: it goes first, before what its callbacks use
};

}  // namespace sim
