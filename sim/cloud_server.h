#pragma once
// The network face of the simulated cloud: one loopback port that serves plain HTTP GETs and, on
// an upgrade request, a WebSocket session. It knows nothing of the protocol spoken on top: every
// decision is handed to the callbacks, which run on the server's one I/O thread and must not block.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace sim {

// Header names in lower case, values as received.
using Headers = std::map<std::string, std::string>;

struct HttpRequest {
    std::string method;
    std::string target;  // with its query string
    Headers headers;
};

struct HttpAnswer {
    int status = 404;
    std::string body;
};

// What to do with an upgrade request once it is accepted: close code 0 keeps the session.
struct Admission {
    int close_code = 0;
    std::string close_reason;
};

struct ServerCallbacks {
    std::function<HttpAnswer(const HttpRequest&)> on_http;
    // Decides on a WebSocket handshake; `id` names the session from now on.
    std::function<Admission(int id, const HttpRequest&)> on_upgrade;
    std::function<void(int id)> on_open;
    std::function<void(int id, const std::string& text)> on_text;
    std::function<void(int id, const std::string& data)> on_pong;
    // The session has ended; `how` tells by whom and with which code.
    std::function<void(int id, const std::string& how)> on_closed;
};

class CloudServer {
public:
    // Listens on 127.0.0.1:port (0: a free port); nothing is served before Start.
    CloudServer(int port, ServerCallbacks callbacks);
    // Starts the I/O thread, which runs the callbacks: their owner must be whole by then.
    void Start();
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int port() const;

    // These hand the work to the I/O thread and return at once; a session that is gone is skipped.
    void SendText(int id, const std::string& text);
    void Ping(int id, const std::string& data);
    // A closing handshake with this code and reason.
    void Close(int id, int code, const std::string& reason);
    // Ends the TCP connection without a close frame.
    void Drop(int id);

    struct Impl;  // the sessions reach it; nothing outside this server's file does

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace sim
