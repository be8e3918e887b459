#include "cloud/socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <deque>
#include <mutex>

#include "cloud/header_check.h"
#include "cloud/tls_client.h"
#include "util/json_limits.h"
#include "util/url.h"

namespace lokmar::cloud {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Diagnostics of the connection go to standard output, one whole line at a time.
void PrintLine(const std::string& line) {
    static std::mutex mu;
    std::lock_guard l(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& name) {
    for (char c : name) {
        const bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) return name;  // not a valid field name: left as it is
    }
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    return out;
}

void SetHeader(Header& header, const std::string& name, const std::string& value) {
    header[CanonicalHeaderKey(name)] = {value};
}

namespace {

// Why a handshake cannot be sent as asked; empty when it can. Values may be secrets: never quoted.
Error UnsafeHandshake(const std::string& url, const Header& header, const std::vector<std::string>& protocols) {
    if (HoldsLineBreakOrNul(url)) return "URL holds CR, LF or NUL; not sent";
    for (const auto& [name, values] : header) {
        if (HoldsLineBreakOrNul(name)) return "a header name holds CR, LF or NUL; not sent";
        for (const auto& v : values)
            if (HoldsLineBreakOrNul(v)) return "header " + CanonicalHeaderKey(name) + " holds CR, LF or NUL; not sent";
    }
    for (const auto& p : protocols)
        if (HoldsLineBreakOrNul(p)) return "a subprotocol holds CR, LF or NUL; not sent";
    return "";
}

}  // namespace

// One connection, from its dial to its end: one handler per step, each opening with its failure
// check, a timer per wait. It reaches its Socket only while that socket still has it as its
// current connection (owner_ is cleared when it is let go), so an ending connection changes
// nothing.
class Socket::Session : public std::enable_shared_from_this<Socket::Session> {
public:
    using PlainWs = websocket::stream<beast::tcp_stream>;
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Session(net::io_context& ioc, Socket* owner, std::shared_ptr<std::atomic<int>> live)
        : ioc_(ioc), owner_(owner), live_(std::move(live)), resolver_(ioc), dial_timer_(ioc), write_timer_(ioc), close_timer_(ioc) {
        ++*live_;
    }
    ~Session() { --*live_; }

    enum class State { Dialling, Open, Ended };
    State state() const { return state_; }

    void Run(lokmar::Url url, Header header, Dialer dialer, std::shared_ptr<ssl::context> tls) {
        url_ = std::move(url);
        header_ = std::move(header);
        dialer_ = std::move(dialer);
        if (url_.scheme == "wss") {
            if (dialer_.TLSClientConfig && dialer_.TLSClientConfig->InsecureSkipVerify) {
                tls = std::make_shared<ssl::context>(ssl::context::tls_client);
                tls->set_verify_mode(ssl::verify_none);
            }
            tls_ = std::move(tls);
            tls_ws_.emplace(ioc_, *tls_);
        } else {
            plain_ws_.emplace(ioc_);
        }
        // The whole dial, from name lookup to the upgrade's answer.
        dial_timer_.expires_after(dialer_.DialTimeout);
        dial_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->timed_out_ = true;
            self->CloseSocket();
        });
        resolver_.async_resolve(url_.host, url_.port,
                                beast::bind_front_handler(&Session::on_resolve, shared_from_this()));
    }

    // Let go by its socket: nothing reaches it any more. Open, it ends with a close frame; being
    // dialled, the dial stops.
    void Retire(bool graceful) {
        owner_ = nullptr;
        if (state_ == State::Open && graceful) return Close(1000);
        closing_ = true;
        CloseSocket();
    }

    // A close frame behind what waits to be written; within a second of this call the network
    // connection is closed, whatever is still under way.
    void Close(int code) {
        if (state_ != State::Open || close_queued_) return;
        close_queued_ = closing_ = true;
        close_timer_.expires_after(std::chrono::seconds(1));
        close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->CloseSocket();
        });
        Enqueue(Outgoing{Outgoing::Close, "", code, nullptr});
    }

    void CloseNetwork() {
        closing_ = true;
        CloseSocket();
    }

    // Takes one whole message, whose outcome goes to `done` later ("" when written), or returns at
    // once why it refused it (and `done` never runs).
    [[nodiscard]] Error Write(bool text, const std::string& data, std::function<void(const std::string&)> done) {
        if (state_ != State::Open || close_queued_ || !abort_reason_.empty()) return "connection closed";
        // A peer that takes less than we have to say is stalled as surely as one that misses a
        // write deadline: the connection goes, rather than memory. A frame is let in when nothing
        // waits, so that one larger answer can still leave.
        if (waiting_bytes_ != 0 && waiting_bytes_ + data.size() > kMaxWaitingBytes) {
            Abort("send queue full");
            return "send queue full";
        }
        Enqueue(Outgoing{text ? Outgoing::Text : Outgoing::Binary, data, 0, std::move(done)});
        return "";
    }

private:
    struct Outgoing {
        enum Kind { Text, Binary, Close } kind;
        std::string data;
        int close_code;
        std::function<void(const std::string&)> done;
    };

    void fail(beast::error_code ec, const char* stage) {
        if (state_ != State::Dialling) return;
        state_ = State::Ended;
        dial_timer_.cancel();
        CloseSocket();
        const std::string error = timed_out_ ? std::string("dial timed out") : std::string(stage) + ": " + ec.message();
        if (owner_) std::exchange(owner_, nullptr)->DialFailed(error);
    }

    void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
        if (ec) return fail(ec, "resolve");
        WithWs([&](auto& ws) {
            beast::get_lowest_layer(ws).async_connect(results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
        });
    }

    void on_connect(beast::error_code ec, tcp::endpoint) {
        if (ec) return fail(ec, "connect");
        WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec); });
        if (!tls_ws_) return Upgrade();
        // SNI, and the name (or address) the certificate must be for.
        if (!PreparePeerCheck(tls_ws_->next_layer().native_handle(), url_.host))
            return fail(net::error::invalid_argument, "tls setup");
        tls_ws_->next_layer().async_handshake(ssl::stream_base::client,
                                              beast::bind_front_handler(&Session::on_tls_handshake, shared_from_this()));
    }

    void on_tls_handshake(beast::error_code ec) {
        if (ec) return fail(ec, "tls handshake");
        Upgrade();
    }

    void Upgrade() {
        WithWs([&](auto& ws) {
            beast::get_lowest_layer(ws).expires_never();  // the dial timer bounds the whole dial
            // A larger message fails the read and closes the connection with status 1009.
            ws.read_message_max(json::kMaxMessageBytes);
            if (dialer_.EnableCompression) {
                websocket::permessage_deflate pmd;
                pmd.client_enable = true;
                ws.set_option(pmd);
            }
            ws.set_option(websocket::stream_base::decorator([header = header_, protos = dialer_.Subprotocols](websocket::request_type& req) {
                for (const auto& [name, values] : header)
                    for (const auto& v : values) req.insert(CanonicalHeaderKey(name), v);
                if (!protos.empty()) {
                    std::string list;
                    for (const auto& p : protos) list += (list.empty() ? "" : ", ") + p;
                    req.set(beast::http::field::sec_websocket_protocol, list);
                }
            }));
            ws.async_handshake(url_.authority, url_.target, beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
        });
    }

    void on_handshake(beast::error_code ec) {
        if (timed_out_ && !ec) ec = beast::error::timeout;
        if (ec) return fail(ec, "handshake");
        dial_timer_.cancel();
        state_ = State::Open;
        // Control frames arrive inside a read. A plain pointer: the stream owns this callback, and
        // the session owns the stream.
        WithWs([&](auto& ws) {
            ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view payload) {
                OnControl(kind, std::string(payload), static_cast<int>(ws.reason().code));
            });
        });
        auto self = shared_from_this();  // the callback may let this session go
        if (owner_) owner_->Opened();
        if (state_ == State::Open) do_read();
    }

    // Pings are answered, and close frames echoed, by the protocol layer itself.
    void OnControl(websocket::frame_type kind, const std::string& data, int code) {
        if (!owner_ || closing_) return;
        Socket& s = *owner_;
        if (kind == websocket::frame_type::ping) {
            if (s.OnPingReceived) s.OnPingReceived(data, s);
        } else if (kind == websocket::frame_type::pong) {
            PrintLine("Received PONG from server");
            if (s.OnPongReceived) s.OnPongReceived(data, s);
        } else {
            saw_close_ = true;
            PrintLine("Code: " + std::to_string(code));
            PrintLine("Text: " + data);
            if (s.OnDisconnected) {
                s.IsConnected = false;
                s.OnDisconnected(data, s);
            }
        }
    }

    void do_read() {
        WithWs([&](auto& ws) { ws.async_read(read_buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this())); });
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return End(abort_reason_.empty() ? ec.message() : abort_reason_);
        const std::string data = beast::buffers_to_string(read_buffer_.data());
        read_buffer_.consume(read_buffer_.size());
        bool text = true;
        WithWs([&](auto& ws) { text = ws.got_text(); });
        if (owner_) {
            Socket& s = *owner_;
            const auto& on = text ? s.OnTextMessage : s.OnBinaryMessage;
            auto self = shared_from_this();  // the callback may let this session go
            if (on) on(data, s);
        }
        if (state_ == State::Open) do_read();
    }

    // The read failed: the connection is over. Frames still waiting fail as their writes end.
    void End(const std::string& reason) {
        if (state_ == State::Ended) return;
        state_ = State::Ended;
        close_timer_.cancel();
        CloseSocket();
        if (owner_ && !saw_close_ && !closing_) {
            Socket& s = *std::exchange(owner_, nullptr);
            if (s.OnReadError) s.OnReadError(reason, s);
        }
    }

    void Enqueue(Outgoing out) {
        waiting_bytes_ += out.data.size();
        outgoing_.push_back(std::move(out));
        if (outgoing_.size() == 1 && state_ == State::Open) WriteNext();
    }

    // Writes the first queued message; its completion starts the next.
    void WriteNext() {
        if (state_ != State::Open || close_started_) return Drain("connection closed");
        // Being written from here on: no longer waiting.
        waiting_bytes_ -= outgoing_.front().data.size();
        if (outgoing_.front().kind == Outgoing::Close) return CloseNext();
        // A peer that stops reading fills the TCP buffers and the write never completes.
        write_timer_.expires_after(dialer_.WriteTimeout);
        write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->write_timed_out_ = true;
            self->Abort("write timed out");
        });
        WithWs([&](auto& ws) {
            ws.text(outgoing_.front().kind == Outgoing::Text);
            ws.async_write(net::buffer(outgoing_.front().data), beast::bind_front_handler(&Session::on_write, shared_from_this()));
        });
    }

    void on_write(beast::error_code ec, std::size_t) {
        write_timer_.cancel();
        FinishWrite(std::exchange(write_timed_out_, false) ? "write timed out" : ec ? ec.message() : "");
    }

    // Nothing is written after the close frame; the peer's answer, or the close timer, ends the
    // connection.
    void CloseNext() {
        close_started_ = true;
        WithWs([&](auto& ws) {
            ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(outgoing_.front().close_code)),
                           beast::bind_front_handler(&Session::on_close, shared_from_this()));
        });
    }

    void on_close(beast::error_code ec) {
        // The peer's close frame ends the stream as it should.
        const bool clean = !ec || ec == websocket::error::closed;
        CloseSocket();
        FinishWrite(clean ? "" : ec.message());
    }

    void FinishWrite(const std::string& err) {
        Outgoing done = std::move(outgoing_.front());
        outgoing_.pop_front();
        if (done.done) done.done(err);
        if (!outgoing_.empty()) WriteNext();
    }

    // Fails every message still waiting, in one go rather than one completion each.
    void Drain(const std::string& err) {
        std::deque<Outgoing> failed;
        failed.swap(outgoing_);
        waiting_bytes_ = 0;
        for (auto& o : failed)
            if (o.done) o.done(err);
    }

    template <typename F>
    void WithWs(F&& f) {
        if (tls_ws_)
            f(*tls_ws_);
        else if (plain_ws_)
            f(*plain_ws_);
    }

    // Closes the network connection for a reason of our own, which the pending read then reports.
    void Abort(const std::string& reason) {
        if (abort_reason_.empty()) abort_reason_ = reason;
        CloseSocket();
    }

    void CloseSocket() {
        beast::error_code ec;
        resolver_.cancel();
        dial_timer_.cancel();
        WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
    }

    net::io_context& ioc_;
    Socket* owner_;  // null once let go
    std::shared_ptr<std::atomic<int>> live_;  // the socket's count of sessions not yet gone
    tcp::resolver resolver_;
    net::steady_timer dial_timer_;
    net::steady_timer write_timer_;
    net::steady_timer close_timer_;
    std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
    std::optional<PlainWs> plain_ws_;
    std::optional<TlsWs> tls_ws_;
    lokmar::Url url_;
    Header header_;
    Dialer dialer_;
    State state_ = State::Dialling;
    bool timed_out_ = false;
    bool write_timed_out_ = false;
    bool closing_ = false;        // our own close is under way: the peer's answer is no news
    bool saw_close_ = false;      // the peer's close frame came
    bool close_queued_ = false;
    bool close_started_ = false;
    std::string abort_reason_;    // set once we closed the connection ourselves for a fault
    beast::flat_buffer read_buffer_;
    std::deque<Outgoing> outgoing_;  // the first is being written
    // Bytes of the frames handed over and not yet being written: at most kMaxWaitingBytes, or one
    // frame of any size.
    static constexpr std::size_t kMaxWaitingBytes = 4u << 20;
    std::size_t waiting_bytes_ = 0;
};

Socket::Socket(net::io_context& loop, std::shared_ptr<ssl::context> tls) : loop_(loop), tls_(std::move(tls)) {}

Socket::~Socket() { Retire(false); }

void Socket::Retire(bool graceful) {
    if (auto s = std::exchange(session_, nullptr)) s->Retire(graceful);
}

bool Socket::Dialling() const { return session_ && session_->state() == Session::State::Dialling; }

bool Socket::Settled() const { return *live_ == 0; }

std::shared_ptr<ssl::context> Socket::TlsContext() {
    if (!tls_) {
        tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
        TrustSystemStore(*tls_);
    }
    return tls_;
}

bool Socket::Open() const { return session_ && session_->state() == Session::State::Open; }

void Socket::Opened() {
    if (OnConnected) {
        IsConnected = true;
        OnConnected(*this);
    }
}

void Socket::DialFailed(const std::string& error) {
    session_.reset();
    PrintLine("Error while connection to server " + error);
    IsConnected = false;
    if (OnConnectError) OnConnectError(error, *this);
}

void Socket::Connect() {
    WebsocketDialer.EnableCompression = ConnectionOptions.UseCompression;
    WebsocketDialer.TLSClientConfig = TlsConfig{ConnectionOptions.InsecureSkipVerify};
    WebsocketDialer.Proxy = ConnectionOptions.Proxy;
    WebsocketDialer.Subprotocols = ConnectionOptions.Subprotocols;
    // Messages of the new connection must not wait on the old one: it ends on its own.
    Retire(true);

    std::string refused = UnsafeHandshake(Url, RequestHeader, WebsocketDialer.Subprotocols);
    lokmar::Url u;
    if (refused.empty() && !ParseUrl(Url, {{"ws", "80"}, {"wss", "443"}}, u).empty())
        refused = "malformed ws or wss URL \"" + Url + "\"";
    if (refused.empty() && WebsocketDialer.Proxy) {
        const Result<std::string> proxy = WebsocketDialer.Proxy(Url);
        if (!proxy)
            refused = "proxy: " + proxy.error();
        else if (!proxy->empty())
            refused = "proxy: dialing through a proxy is not supported";
    }
    if (!refused.empty()) return DialFailed(refused);
    auto tls = u.scheme == "wss" ? TlsContext() : nullptr;
    session_ = std::make_shared<Session>(loop_, this, live_);
    session_->Run(std::move(u), RequestHeader, WebsocketDialer, std::move(tls));
}

Error Socket::send(int type, const std::string& data) {
    if (!Open()) return "not connected";
    switch (type) {
        case 1:
        case 2:
            return session_->Write(type == 1, data, [](const std::string& err) {
                if (!err.empty()) PrintLine("ERROR write: " + err);
            });
        case 8: {
            const int code = data.size() >= 2 ? (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]) : 1005;
            session_->Close(code);
            return "";
        }
        default: return "unsupported message type " + std::to_string(type);
    }
}

void Socket::SendTextAsync(const std::string& text, std::function<void(bool)> done) {
    auto finish = [done = std::move(done)](const std::string& err) {
        if (!err.empty()) PrintLine("ERROR write: " + err);
        if (done) done(err.empty());
    };
    if (!Open()) return finish("not connected");
    // `finish` runs once: later with the write's outcome, or now with the refusal.
    auto shared = std::make_shared<decltype(finish)>(std::move(finish));
    if (std::string refused = session_->Write(true, text, [shared](const std::string& err) { (*shared)(err); }); !refused.empty())
        (*shared)(refused);
}

bool Socket::SendText(const std::string& text) {
    const std::string refused = send(1, text);
    if (!refused.empty()) PrintLine("ERROR write: " + refused);
    return refused.empty();
}

void Socket::SendBinary(const std::string& bytes) {
    if (const std::string refused = send(2, bytes); !refused.empty()) PrintLine("ERROR write: " + refused);
}

void Socket::Close() {
    const std::string err = Open() ? "" : "not connected";
    if (!err.empty()) PrintLine("ERROR write close: " + err);
    if (auto s = std::exchange(session_, nullptr)) s->Retire(true);
    if (OnDisconnected) {
        IsConnected = false;
        OnDisconnected(err, *this);
    }
}

void Socket::CloseNetwork() {
    if (session_) session_->CloseNetwork();
}

}  // namespace lokmar::cloud
