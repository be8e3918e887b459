#pragma once
// The cloud link's WebSocket client connection. Every step (dial, handshakes, reads, writes, close)
// runs asynchronously on the loop the socket is given, and so does every callback: the owner calls
// it and hears from it on that one thread, and nothing in it waits. The lines it prints to standard
// output are escaped as log lines are, and at most 20 a second leave (then one line counts the rest).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace lokmar::cloud {

class StdoutLines;

// HTTP header of the opening handshake: name -> values. Names go out in canonical form.
using Header = std::map<std::string, std::vector<std::string>>;
// "auth" -> "Auth", "x-hub-id" -> "X-Hub-Id".
std::string CanonicalHeaderKey(const std::string& name);
// Replaces every earlier value of the header.
void SetHeader(Header& header, const std::string& name, const std::string& value);

// Chooses a proxy for a URL: the proxy URL, "" for a direct connection.
using ProxyFunc = std::function<Result<std::string>(const std::string& url)>;

struct ConnectionOptions {
    bool UseCompression = false;
    bool UseSSL = false;  // carried only; the URL's scheme decides
    bool InsecureSkipVerify = false;
    ProxyFunc Proxy;
    std::vector<std::string> Subprotocols;
};

struct TlsConfig {
    bool InsecureSkipVerify = false;
};

struct Dialer {
    bool EnableCompression = false;
    std::optional<TlsConfig> TLSClientConfig;
    ProxyFunc Proxy;
    std::vector<std::string> Subprotocols;
    // A server that accepts and never finishes the handshakes must not hold a dial for ever.
    std::chrono::milliseconds DialTimeout{30000};
    // A peer that stops reading must not hold a sender for ever: a write that misses this closes
    // the connection, which then ends as a read error.
    std::chrono::milliseconds WriteTimeout{10000};
};

// Use a Socket on its loop only: create, call, and destroy it there (or once the loop has stopped).
class Socket {
public:
    // `tls` verifies servers for wss URLs; when none is given, one is made at the first use of
    // TlsContext.
    explicit Socket(boost::asio::io_context& loop, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
    // Ends the connections without a close frame; no callback runs afterwards.
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Dialer WebsocketDialer;
    std::string Url;
    cloud::ConnectionOptions ConnectionOptions;
    Header RequestHeader;

    // Each is optional and runs on the loop. A callback may call the socket again (send, close,
    // connect anew).
    std::function<void(Socket&)> OnConnected;
    std::function<void(const std::string& text, Socket&)> OnTextMessage;
    std::function<void(const std::string& bytes, Socket&)> OnBinaryMessage;
    std::function<void(const std::string& error, Socket&)> OnConnectError;
    std::function<void(const std::string& error, Socket&)> OnDisconnected;  // "" when there was no error
    std::function<void(const std::string& data, Socket&)> OnPingReceived;
    std::function<void(const std::string& data, Socket&)> OnPongReceived;
    // The connection ended on a read error without a close frame, and not by our own doing.
    std::function<void(const std::string& error, Socket&)> OnReadError;

    // Written on the loop; read from anywhere.
    std::atomic<bool> IsConnected{false};

    // Starts a dial of Url; OnConnected or OnConnectError tells how it went. At most one connection
    // is open or being dialled at any time: a dial under way that sends the same request is joined
    // (its outcome is the one told), any other is stopped at once; an open connection gets a close
    // frame, and the new dial starts once that connection is gone (at most a second). Nothing of a
    // connection let go reaches the callbacks any more.
    void Connect();
    // Whether a dial is under way, or waits for the old connection's end.
    bool Dialling() const;
    // Whether a connection is open (dialled, and neither closed nor ended).
    bool Open() const;
    // Whether every connection this socket dialled is closed, closes included. Safe from any thread.
    bool Settled() const;
    // The context that verifies TLS servers, made on first use: loading the system's trust store
    // costs memory that a daemon talking plain to a local cloud never needs. The HTTP requests of
    // the same session share it.
    std::shared_ptr<boost::asio::ssl::context> TlsContext();

    // Hands one text frame over; `done` gets whether it was written, later, on the loop (at once
    // when there is no open connection). Frames leave in the order they were handed over, each
    // within the write deadline. At most 4 MiB of frames wait behind the one being written (or a
    // single frame of any size): a frame past that closes the connection as stalled, which then
    // ends as a read error "send queue full". A frame that can't be written prints its
    // "ERROR write:" line.
    void SendTextAsync(const std::string& text, std::function<void(bool written)> done);
    // SendTextAsync without asking for the outcome; false when the frame was refused at once.
    bool SendText(const std::string& text);
    void SendBinary(const std::string& bytes);
    // Hands one whole message over: 1 text, 2 binary, 8 close (data: status code, big-endian).
    // Returns the error of a refusal at once, empty when it was taken.
    [[nodiscard]] Error send(int type, const std::string& data);

    // Ends the connection with a close frame of status 1000 behind the frames handed over before
    // it; after at most a second for all of them the network connection is closed anyway. The
    // socket counts as disconnected at once (OnDisconnected).
    void Close();
    // Closes the network connection without a close frame; the pending read fails, unreported. A
    // dial under way fails; one waiting for the old connection's end does not start.
    void CloseNetwork();

private:
    class Session;
    // What a dial sends: a Connect asking for the same joins the dial under way.
    struct DialParams {
        std::string url;
        Header header;
        std::vector<std::string> subprotocols;
        bool compression = false;
        bool insecure = false;
        bool operator==(const DialParams&) const;
    };
    DialParams Asked() const;
    void Retire(bool graceful);
    void StartDial();
    void OldGone(const Session* gone);
    void Opened();
    void DialFailed(const std::string& error);

    boost::asio::io_context& loop_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    std::shared_ptr<Session> session_;  // the current connection or dial, if any
    std::shared_ptr<Session> closing_;  // the connection before it, while its close frame is under way
    bool dial_waits_ = false;           // a dial starts once closing_ is gone
    DialParams dialling_;               // what the current session's dial sends
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<StdoutLines> lines_;  // this socket's standard-output lines and their rate
    // Lives as long as the socket: a notice posted to the loop checks it first.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

}  // namespace lokmar::cloud
