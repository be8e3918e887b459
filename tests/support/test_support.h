#pragma once
// Shared pieces of the tests: temporary directories, a real mosquitto broker on a free loopback
// port, a raw MQTT peer that sees the exact bytes on the wire, and log capture.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "cloud/http_client.h"
#include "util/timings.h"

struct mosquitto;
struct mosquitto_message;

namespace lokmar::test {

using namespace std::chrono_literals;

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

std::string ReadText(const std::string& path);
// The permission bits of a file (0 when it cannot be examined).
unsigned ModeOf(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// Polls `cond` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

int FreeLoopbackPort();
// A TCP socket bound to a free loopback port, not yet listening.
int BindLoopback(int* port);
// For raw test peers: reads until an HTTP head's blank line has arrived (false when the peer
// closed first), and writes all of `bytes` (false when the connection failed).
bool ReadHttpHead(int fd, std::string* head);
bool WriteAll(int fd, const std::string& bytes);

class Broker {
public:
    // Starts on a free port; `users` (name, password), when given, are the only clients let in.
    explicit Broker(const std::vector<std::pair<std::string, std::string>>& users = {});
    ~Broker();
    void Stop();
    void Start();  // again on the same port
    int port() const { return port_; }
    std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    TempDir dir_;
    int port_;
    int pid_ = -1;
    bool started_ = false;  // once up, the port is kept
    std::string access_;    // the configuration lines that let clients in
};

struct RawMessage {
    std::string topic;
    std::string payload;
};

// A plain MQTT client for the far side of the bus.
class RawPeer {
public:
    explicit RawPeer(int port);
    ~RawPeer();
    void Subscribe(const std::string& topic);
    void Publish(const std::string& topic, const std::string& payload);
    // Waits until at least `count` messages on topics matching `pattern` have been received.
    bool WaitFor(const std::string& pattern, std::size_t count, std::chrono::milliseconds timeout = 5s);
    std::vector<RawMessage> Received(const std::string& pattern) const;
    void Clear();
    // Called on the client's thread for every message before it is recorded.
    void OnMessage(std::function<void(const RawMessage&)> handler);

private:
    static void Handle(mosquitto*, void*, const mosquitto_message*);
    mosquitto* mosq_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<RawMessage> received_;
    std::function<void(const RawMessage&)> handler_;
};

// Collects every log line written while it lives.
class LogCapture {
public:
    LogCapture();
    bool WaitFor(const std::string& substring, std::chrono::milliseconds timeout = 5s);
    bool Contains(const std::string& substring) const;
    std::size_t Count(const std::string& substring) const;
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    logx::ScopedSink sink_;
};

// A child process with its standard output and error captured in files.
class Process {
public:
    // `input`: a file read as standard input (empty: the test program's own).
    Process(const std::vector<std::string>& argv, const std::string& cwd = "", const std::string& input = "");
    ~Process();
    // Waits for the exit status; -1 on time-out (the process is then killed).
    int Wait(std::chrono::milliseconds timeout = 10s);
    void Signal(int sig);
    bool Running();
    std::string Stdout() const;
    std::string Stderr() const;
    int pid() const { return pid_; }

private:
    TempDir dir_;
    int pid_ = -1;
    int status_ = -1;
};

// Waits short enough for tests, in the same proportions as the shipped ones.
Timings FastTimings();

// A GET's outcome, spelled flat for tables of cases.
struct HttpOutcome {
    std::string error;        // why the request, or the body of an answer that began, failed
    bool body_error = false;  // the answer began: its body is what failed
    long status = 0;          // 0 unless the answer began
    std::string body;
};

// One GET on a loop of its own, waited for: the daemon's requests run on its loop, a test's on
// its thread.
HttpOutcome HttpGetNow(const std::string& url, const std::map<std::string, std::string>& headers,
                       const cloud::HttpTimeouts& timeouts = cloud::HttpTimeouts());

}  // namespace lokmar::test
