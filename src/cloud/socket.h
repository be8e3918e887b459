#pragma once
// The cloud link's WebSocket client connection: dials ws or wss URLs, reports what happens through
// optional callbacks, reads on a reader task of its own and serialises everything it writes.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lokmar::cloud {

// HTTP header of the opening handshake: name -> values. Names go out in canonical form.
using Header = std::map<std::string, std::vector<std::string>>;
// "auth" -> "Auth", "x-hub-id" -> "X-Hub-Id".
std::string CanonicalHeaderKey(const std::string& name);
// Replaces every earlier value of the header.
void SetHeader(Header& header, const std::string& name, const std::string& value);

// Chooses a proxy for a URL: returns the proxy URL ("" for a direct connection) or sets *error.
using ProxyFunc = std::function<std::string(const std::string& url, std::string* error)>;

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

class Connection;  // one dialled connection with its network and reader threads

class Socket {
public:
    // Empty before the first dial and after a failed one. Connect and assignment write it under a
    // lock of this object, and the senders copy it under that lock.
    std::shared_ptr<Connection> Conn;
    Dialer WebsocketDialer;
    std::string Url;
    cloud::ConnectionOptions ConnectionOptions;
    Header RequestHeader;

    // Callbacks get the socket that runs them. Each is optional. A connection keeps the ones set
    // when it was dialled: changing them later reaches only the connections dialled after.
    std::function<void(Socket&)> OnConnected;
    std::function<void(const std::string& text, Socket&)> OnTextMessage;
    std::function<void(const std::string& bytes, Socket&)> OnBinaryMessage;
    std::function<void(const std::string& error, Socket&)> OnConnectError;
    std::function<void(const std::string& error, Socket&)> OnDisconnected;  // "" when there was no error
    std::function<void(const std::string& data, Socket&)> OnPingReceived;
    std::function<void(const std::string& data, Socket&)> OnPongReceived;
    // The connection ended on a read error without a close frame, and not by our own doing.
    std::function<void(const std::string& error, Socket&)> OnReadError;

    // Run OnTextMessage and OnBinaryMessage on the connection's network thread, as each message is
    // read, rather than on its reader task: one thread hand-off fewer per message. Such callbacks
    // must return quickly and must not write or close synchronously (SendTextAsync is fine). Takes
    // effect at the next Connect.
    bool MessagesOnNetworkThread = false;

    std::atomic<bool> IsConnected{false};
    std::shared_ptr<std::mutex> sendMu = std::make_shared<std::mutex>();
    std::shared_ptr<std::mutex> receiveMu = std::make_shared<std::mutex>();

    Socket();
    // A copy shares the connection and the two locks, but never owns the connection's threads.
    Socket(const Socket& other);
    Socket& operator=(const Socket& other);
    // Closes and joins the connections this object dialled.
    ~Socket();

    void Connect();
    // False when the frame could not be written (already reported with its "ERROR write:" line).
    [[nodiscard]] bool SendText(const std::string& text);
    // Hands the frame to the connection's network thread and returns at once; `done` gets whether it
    // was written, on that thread (or at once when there is no connection). Frames leave in the
    // order they were handed over, each within the write deadline. At most 4 MiB of frames wait
    // behind the one being written (or a single frame of any size): a frame past that closes the
    // connection as stalled, which then ends as a read error "send queue full".
    void SendTextAsync(const std::string& text, std::function<void(bool written)> done);
    void SendBinary(const std::string& bytes);
    // Sends a close frame with status 1000, then closes the network connection.
    void Close();
    // Closes the network connection without a close frame; the pending read fails.
    void CloseNetwork();

    // Writes one whole message: 1 text, 2 binary, 8 close (data: status code, big-endian). Returns
    // an error text, empty on success. A message not written within WebsocketDialer.WriteTimeout
    // fails and closes the connection, which then ends as a read error.
    [[nodiscard]] std::string send(int type, const std::string& data);

private:
    void ReaderTask(std::shared_ptr<Connection> conn);
    void RetireConnections();

    struct Owned;
    std::shared_ptr<Owned> owned_;
};

}  // namespace lokmar::cloud
