#pragma once
// The cloud side for tests: a throw-away certificate authority, a WebSocket server that records
// exactly what the client sends, and an HTTP server with scripted replies. Every server listens on
// a free loopback port, runs its own I/O thread, and closes its connections and joins that thread
// in its destructor, even when a connection is stalled.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lokmar::test {

struct TlsFiles {
    std::string dir, ca_cert, server_cert, server_key;
};

// When a certificate is valid, from now. The default starts an hour ago, so that small clock
// differences never matter.
struct CertValidity {
    std::chrono::seconds from{-3600};
    std::chrono::seconds until{24 * 3600};
};

// A fresh certificate authority (ca.pem) and a server certificate signed by it for `host`
// (server.pem, server-key.pem), written into `dir`, which is created if needed. The server
// certificate names `host` as DNS name (an IP literal as IP address), plus IP 127.0.0.1 for
// "localhost", and is valid as `server_validity` says. Every call makes a new, unrelated
// authority: use one directory per call.
TlsFiles MakeTestPki(const std::string& dir, const std::string& host = "localhost", const CertValidity& server_validity = {});

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WsHandshake {
    std::string target;
    HeaderList headers;                                 // name exactly as received, value
    std::string Header(const std::string& name) const;  // case-insensitive, "" if absent
    bool Has(const std::string& name) const;
};

// A frame the server received. Opcodes: 1 text, 2 binary (whole messages, after decompression),
// 8 close (2-byte big-endian code + reason, as on the wire; empty for a close without code),
// 9 ping, 10 pong (payload).
struct WsFrame {
    int opcode;
    std::string data;
    friend bool operator==(const WsFrame&, const WsFrame&) = default;
};

struct FakeWsOptions {
    bool tls = false;
    TlsFiles pki;
    std::string subprotocol;       // sent back as Sec-WebSocket-Protocol when not empty
    bool accept_deflate = true;    // negotiate permessage-deflate when the client offers it
    bool stall_handshake = false;  // accept TCP (and TLS), read the upgrade request, never answer it
    int reject_status = 0;         // answer the upgrade with this HTTP status instead (e.g. 401)
    bool stop_reading = false;     // after the upgrade, read nothing: what the client sends fills the TCP buffers
};

class FakeWsServer {
public:
    explicit FakeWsServer(FakeWsOptions options = {});
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    int port() const;
    // "ws://127.0.0.1:PORT/ws", or "wss://localhost:PORT/ws" with TLS.
    std::string Url(const std::string& target = "/ws") const;

    // Upgrade requests received, in order, including rejected and stalled ones.
    std::vector<WsHandshake> Handshakes() const;
    bool WaitHandshakes(std::size_t n, std::chrono::milliseconds timeout);

    // Accepted WebSocket sessions, each listed before its client can see the 101 answer; `conn`
    // below is a 0-based index in accept order.
    std::size_t Connections() const;
    bool WaitConnections(std::size_t n, std::chrono::milliseconds timeout);
    bool DeflateNegotiated(std::size_t conn) const;
    std::vector<WsFrame> Frames(std::size_t conn) const;
    bool WaitFrames(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout);
    bool Closed(std::size_t conn) const;  // the TCP connection has ended
    bool WaitClosed(std::size_t conn, std::chrono::milliseconds timeout);

    // Sends on connection `conn` (-1: the newest) and returns once the frame was written: true,
    // or false when the connection is unknown or already gone or the write failed. Ping payloads
    // hold at most 125 bytes, close reasons 123 (std::length_error otherwise).
    bool SendText(const std::string& text, int conn = -1);
    bool SendBinary(const std::string& bytes, int conn = -1);
    bool SendPing(const std::string& data, int conn = -1);
    // Starts the closing handshake (code 0: a close frame without code); the client's answer is
    // recorded as an opcode-8 frame, once the connection is down. Other frames the client sends
    // after this are not recorded: the server discards them while it waits for that answer.
    bool SendClose(int code, const std::string& reason, int conn = -1);
    // Closes the TCP connection without a close frame.
    bool Drop(int conn = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct HttpExchange {
    std::string method, target;  // target with its query string
    HeaderList headers;          // name exactly as received, value
    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const;
};

struct HttpReply {
    int status = 200;
    std::string body;  // sent verbatim
};

class FakeHttpServer {
public:
    explicit FakeHttpServer(bool tls = false, TlsFiles pki = {});
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
    std::string BaseUrl() const;

    // Replies for a path (the target without its query string), used in order, the last one
    // repeating. Replaces what was set for the path before. Unknown paths get 404.
    void Route(const std::string& path, std::vector<HttpReply> replies);
    // Requests for the path are read and recorded but never answered.
    void Stall(const std::string& path);

    std::vector<HttpExchange> Requests() const;
    bool WaitRequests(std::size_t n, std::chrono::milliseconds timeout);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace lokmar::test
