#include "cloud/socket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>

#include "cloud/header_check.h"
#include "cloud/tls_client.h"
#include "util/json_limits.h"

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

struct ParsedUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string target;
};

bool ParseUrl(const std::string& url, ParsedUrl& out) {
    std::string rest;
    if (url.rfind("ws://", 0) == 0) {
        rest = url.substr(5);
    } else if (url.rfind("wss://", 0) == 0) {
        rest = url.substr(6);
        out.tls = true;
    } else {
        return false;
    }
    const auto path_at = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, path_at);
    out.target = path_at == std::string::npos ? "/" : rest.substr(path_at);
    if (const auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
    if (out.target.empty() || out.target[0] == '?') out.target = "/" + out.target;
    if (authority.find('@') != std::string::npos) return false;
    out.host_header = authority;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            out.port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        out.host = authority.substr(0, colon);
        out.port = authority.substr(colon + 1);
    } else {
        out.host = authority;
    }
    if (out.port.empty()) out.port = out.tls ? "443" : "80";
    return !out.host.empty() && out.port.find_first_not_of("0123456789") == std::string::npos;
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
std::string UnsafeHandshake(const std::string& url, const Header& header, const std::vector<std::string>& protocols) {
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

// The callbacks as they were when a connection was dialled: its reader task runs these copies, so
// the owner may set new ones for the next connection while this one is still ending.
struct Callbacks {
    std::function<void(const std::string&, Socket&)> OnTextMessage, OnBinaryMessage, OnDisconnected, OnPingReceived,
        OnPongReceived, OnReadError;
};

// What the network thread hands to the reader task, in arrival order.
struct Event {
    enum Kind { Ping, Pong, Close, Text, Binary, ReadError } kind;
    std::string data;
    int code = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using PlainWs = websocket::stream<beast::tcp_stream>;
    using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    Connection() : work_(net::make_work_guard(ioc_)), io_thread_([this] { ioc_.run(); }) {}

    ~Connection() { Shutdown(false); }

    // Dials with every handshake; returns an error text, empty when the WebSocket is open.
    std::string Dial(const std::string& url, const Header& header, const Dialer& dialer) {
        if (auto unsafe = UnsafeHandshake(url, header, dialer.Subprotocols); !unsafe.empty()) return unsafe;
        write_timeout_ = dialer.WriteTimeout;
        ParsedUrl u;
        if (!ParseUrl(url, u)) return "malformed ws or wss URL \"" + url + "\"";
        if (dialer.Proxy) {
            std::string err;
            const std::string proxy = dialer.Proxy(url, &err);
            if (!err.empty()) return "proxy: " + err;
            if (!proxy.empty()) return "proxy: dialing through a proxy is not supported";
        }
        auto result = std::make_shared<std::promise<std::string>>();
        auto future = result->get_future();
        net::post(ioc_, [self = shared_from_this(), u, header, dialer, result] { self->StartDial(u, header, dialer, result); });
        return future.get();
    }

    void StartReader() {
        auto self = shared_from_this();
        net::post(ioc_, [self] {
            self->WithWs([&](auto& ws) {
                // Control frames arrive inside a read; the reader task hears of them through the queue.
                // A plain pointer: the stream owns this callback, and the connection outlives its
                // network thread, which alone runs it.
                ws.control_callback([self = self.get(), &ws](websocket::frame_type kind, beast::string_view payload) {
                    if (kind == websocket::frame_type::ping)
                        self->Push({Event::Ping, std::string(payload)});
                    else if (kind == websocket::frame_type::pong)
                        self->Push({Event::Pong, std::string(payload)});
                    else
                        self->Push({Event::Close, std::string(payload), static_cast<int>(ws.reason().code)});
                });
            });
        });
    }

    // Asks for the next message; it, or the read's failure, and any control frames come back
    // through NextEvent. Nothing to do while a read is under way or a message read ahead waits.
    void RequestRead() {
        std::lock_guard l(mu_);
        if (finished_) {
            PushLocked({Event::ReadError, "connection closed"});
            return;
        }
        if (reading_ || unread_ > 0) return;
        reading_ = true;
        net::post(ioc_, [self = shared_from_this()] { self->Read(); });
    }

    Event NextEvent() {
        std::unique_lock l(mu_);
        events_cv_.wait(l, [&] { return !events_.empty(); });
        Event e = std::move(events_.front());
        events_.pop_front();
        if (e.kind == Event::Text || e.kind == Event::Binary) --unread_;
        return e;
    }

    // One whole message; waits until it is written, or until the write deadline closes the
    // connection under it.
    std::string Write(bool text, const std::string& data) {
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        WriteAsync(text, data, [done](const std::string& err) { done->set_value(err); });
        return future.get();
    }

    // One whole message, written after those handed over before it; `done` gets the outcome ("" when
    // written) on the network thread, or at once when the connection is closed already.
    void WriteAsync(bool text, const std::string& data, std::function<void(const std::string&)> done) {
        std::string refused = "connection closed";
        {
            std::lock_guard l(mu_);
            if (!finished_ && abort_reason_.empty()) {
                // A peer that takes less than we have to say is stalled as surely as one that
                // misses a write deadline: the connection goes, rather than memory. A frame is let
                // in when nothing waits, so that one larger answer can still leave.
                if (waiting_bytes_ == 0 || waiting_bytes_ + data.size() <= kMaxWaitingBytes) {
                    waiting_bytes_ += data.size();
                    Enqueue(Outgoing{text ? Outgoing::Text : Outgoing::Binary, data, 0, std::move(done)});
                    return;
                }
                abort_reason_ = refused = "send queue full";
                net::post(ioc_, [self = shared_from_this()] { self->CloseSocket(); });
            }
        }
        done(refused);
    }

    // Sends a close frame; the network connection is closed once the peer answers, or after a
    // short wait for a peer that does not.
    std::string WriteClose(int code) {
        closing_ = true;
        auto done = std::make_shared<std::promise<std::string>>();
        auto future = done->get_future();
        {
            std::lock_guard l(mu_);
            if (finished_) return "connection closed";
            // Behind the messages handed over before it: a stream takes one write or close at a time.
            Enqueue(Outgoing{Outgoing::Close, "", code, [done](const std::string& err) { done->set_value(err); }});
        }
        return future.get();
    }

    void CloseNetwork() {
        closing_ = true;
        std::lock_guard l(mu_);
        if (finished_) return;
        net::post(ioc_, [self = shared_from_this()] { self->CloseSocket(); });
    }

    // Ends the connection for good: optionally with a close frame, then the network connection;
    // wakes the reader task and joins the network thread.
    void Shutdown(bool graceful) {
        if (graceful && established_ && !closing_) WriteClose(1000);
        closing_ = true;
        {
            std::lock_guard l(mu_);
            if (!finished_) {
                finished_ = true;
                net::post(ioc_, [this] { CloseSocket(); });
                work_.reset();
            }
            PushLocked({Event::ReadError, "connection closed"});
        }
        if (io_thread_.joinable() && io_thread_.get_id() != std::this_thread::get_id()) io_thread_.join();
    }

    std::atomic<bool> retired{false};  // replaced by a newer connection: its ending changes nothing
    std::atomic<bool> closing_{false};  // our own close is under way: the peer's answer is no news
    std::thread reader;
    Callbacks callbacks;  // set before the reader task starts, then only read by it
    // When set (before the reader task starts), each message is handed to it on the network thread
    // as it is read, instead of queued for the reader task.
    std::function<void(bool text, const std::string& data)> deliver;

private:
    struct Outgoing {
        enum Kind { Text, Binary, Close } kind;
        std::string data;
        int close_code;
        std::function<void(const std::string&)> done;
    };

    // On the network thread, with reading_ set. Once a message is in, the next read starts at once,
    // so the reader task need not ask the network thread for each one; at most kReadAhead messages
    // wait beyond the one it is handling.
    void Read() {
        bool started = false;
        WithWs([&](auto& ws) {
            started = true;
            ws.async_read(read_buffer_, [self = shared_from_this(), &ws](beast::error_code ec, std::size_t) {
                if (ec) {
                    std::string reason = self->EndReason(ec);
                    std::lock_guard l(self->mu_);
                    self->reading_ = false;
                    return self->PushLocked({Event::ReadError, std::move(reason)});
                }
                std::string data = beast::buffers_to_string(self->read_buffer_.data());
                self->read_buffer_.consume(self->read_buffer_.size());
                const bool text = ws.got_text();
                if (self->deliver) self->deliver(text, data);
                bool more = false;
                {
                    std::lock_guard l(self->mu_);
                    if (!self->deliver) {
                        ++self->unread_;
                        self->PushLocked({text ? Event::Text : Event::Binary, std::move(data)});
                    }
                    more = !self->finished_ && self->unread_ <= kReadAhead;
                    self->reading_ = more;
                }
                if (more) self->Read();
            });
        });
        if (!started) {
            std::lock_guard l(mu_);
            reading_ = false;
        }
    }

    // Under mu_, with the connection not finished: the network thread runs what is posted now.
    void Enqueue(Outgoing out) {
        net::post(ioc_, [self = shared_from_this(), out = std::move(out)]() mutable {
            self->outgoing_.push_back(std::move(out));
            if (self->outgoing_.size() == 1) self->WriteNext();
        });
    }

    // On the network thread: writes the first queued message; its completion starts the next.
    void WriteNext() {
        {
            // Being written from here on, or failed: either way no longer waiting.
            std::lock_guard l(mu_);
            waiting_bytes_ -= outgoing_.front().data.size();
        }
        if (close_started_) return FinishWrite("connection closed");
        if (outgoing_.front().kind == Outgoing::Close) return CloseNext();
        // A peer that stops reading fills the TCP buffers and the write never completes.
        auto timer = std::make_shared<net::steady_timer>(ioc_, write_timeout_);
        auto timed_out = std::make_shared<bool>(false);
        timer->async_wait([self = shared_from_this(), timed_out](beast::error_code ec) {
            if (ec) return;
            *timed_out = true;
            self->Abort("write timed out");
        });
        bool started = false;
        WithWs([&](auto& ws) {
            started = true;
            ws.text(outgoing_.front().kind == Outgoing::Text);
            ws.async_write(net::buffer(outgoing_.front().data),
                           [self = shared_from_this(), timer, timed_out](beast::error_code ec, std::size_t) {
                               timer->cancel();
                               self->FinishWrite(*timed_out ? "write timed out" : ec ? ec.message() : "");
                           });
        });
        if (!started) {
            timer->cancel();
            FinishWrite("not connected");
        }
    }

    // Sends the close frame; done once the peer answers it, or after a short wait for a peer that
    // does not. Nothing is written after it.
    void CloseNext() {
        close_started_ = true;
        auto timer = std::make_shared<net::steady_timer>(ioc_, std::chrono::seconds(1));
        auto answered = std::make_shared<bool>(false);
        timer->async_wait([self = shared_from_this(), answered](beast::error_code ec) {
            if (ec || *answered) return;
            *answered = true;
            self->FinishWrite("");
        });
        bool started = false;
        WithWs([&](auto& ws) {
            started = true;
            ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(outgoing_.front().close_code)),
                           [self = shared_from_this(), timer, answered](beast::error_code ec) {
                               timer->cancel();
                               if (*answered) return;
                               *answered = true;
                               // The peer's close frame ends the stream as it should.
                               const bool clean = !ec || ec == websocket::error::closed;
                               self->FinishWrite(clean ? "" : ec.message());
                           });
        });
        if (!started) {
            *answered = true;
            timer->cancel();
            FinishWrite("");
        }
    }

    void FinishWrite(const std::string& err) {
        Outgoing done = std::move(outgoing_.front());
        outgoing_.pop_front();
        done.done(err);
        if (!outgoing_.empty()) WriteNext();
    }

    template <typename F>
    void WithWs(F&& f) {
        if (tls_ws_)
            f(*tls_ws_);
        else if (plain_ws_)
            f(*plain_ws_);
    }

    void Push(Event e) {
        std::lock_guard l(mu_);
        PushLocked(std::move(e));
    }
    void PushLocked(Event e) {
        events_.push_back(std::move(e));
        events_cv_.notify_all();
    }

    // Closes the network connection for a reason of our own, which the pending read then reports.
    void Abort(const std::string& reason) {
        {
            std::lock_guard l(mu_);
            if (abort_reason_.empty()) abort_reason_ = reason;
        }
        CloseSocket();
    }

    std::string EndReason(beast::error_code ec) {
        std::lock_guard l(mu_);
        return abort_reason_.empty() ? ec.message() : abort_reason_;
    }

    void CloseSocket() {
        beast::error_code ec;
        if (tls_ws_) beast::get_lowest_layer(*tls_ws_).socket().close(ec);
        if (plain_ws_) beast::get_lowest_layer(*plain_ws_).socket().close(ec);
        resolver_.cancel();
    }

    using Result = std::shared_ptr<std::promise<std::string>>;

    void Fail(const Result& result, beast::error_code ec, const char* stage) {
        dial_timer_.cancel();
        result->set_value(timed_out_ ? std::string("dial timed out") : std::string(stage) + ": " + ec.message());
    }

    void StartDial(ParsedUrl u, Header header, Dialer dialer, Result result) {
        url_ = std::move(u);
        header_ = std::move(header);
        dialer_ = std::move(dialer);
        if (url_.tls) {
            ssl_ctx_.emplace(ssl::context::tls_client);
            if (dialer_.TLSClientConfig && dialer_.TLSClientConfig->InsecureSkipVerify) {
                ssl_ctx_->set_verify_mode(ssl::verify_none);
            } else {
                TrustSystemStore(*ssl_ctx_);
            }
            tls_ws_.emplace(ioc_, *ssl_ctx_);
        } else {
            plain_ws_.emplace(ioc_);
        }
        dial_timer_.expires_after(dialer_.DialTimeout);
        dial_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec) return;
            self->timed_out_ = true;
            self->CloseSocket();
        });
        resolver_.async_resolve(url_.host, url_.port,
                                [self = shared_from_this(), result](beast::error_code ec, tcp::resolver::results_type r) {
                                    self->OnResolve(ec, std::move(r), result);
                                });
    }

    void OnResolve(beast::error_code ec, tcp::resolver::results_type results, Result result) {
        if (ec) return Fail(result, ec, "resolve");
        WithWs([&](auto& ws) {
            beast::get_lowest_layer(ws).async_connect(
                results, [self = shared_from_this(), result](beast::error_code ec, tcp::endpoint) { self->OnConnect(ec, result); });
        });
    }

    void OnConnect(beast::error_code ec, Result result) {
        if (ec) return Fail(result, ec, "connect");
        WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec); });
        if (!tls_ws_) return StartUpgrade(result);
        // SNI, and the name (or address) the certificate must be for.
        if (!PreparePeerCheck(tls_ws_->next_layer().native_handle(), url_.host))
            return Fail(result, net::error::invalid_argument, "tls setup");
        tls_ws_->next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this(), result](beast::error_code ec) {
            if (ec) return self->Fail(result, ec, "tls handshake");
            self->StartUpgrade(result);
        });
    }

    void StartUpgrade(Result result) {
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
            ws.async_handshake(url_.host_header, url_.target, [self = shared_from_this(), result](beast::error_code ec) {
                if (ec) return self->Fail(result, ec, "handshake");
                self->dial_timer_.cancel();
                if (self->timed_out_) return result->set_value("dial timed out");
                self->established_ = true;
                result->set_value("");
            });
        });
    }

    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> work_;
    tcp::resolver resolver_{ioc_};
    net::steady_timer dial_timer_{ioc_};
    std::optional<ssl::context> ssl_ctx_;
    std::optional<PlainWs> plain_ws_;
    std::optional<TlsWs> tls_ws_;
    ParsedUrl url_;
    Header header_;
    Dialer dialer_;
    bool timed_out_ = false;
    std::chrono::milliseconds write_timeout_{10000};  // set before the dial, read on the network thread only
    std::atomic<bool> established_{false};
    beast::flat_buffer read_buffer_;
    std::deque<Outgoing> outgoing_;  // network thread only: the first is being written
    bool close_started_ = false;     // network thread only

    std::mutex mu_;
    std::condition_variable events_cv_;
    std::deque<Event> events_;
    static constexpr std::size_t kReadAhead = 1;
    bool reading_ = false;     // a read is under way on the network thread
    std::size_t unread_ = 0;   // messages in events_
    bool finished_ = false;
    std::string abort_reason_;  // set once we closed the connection ourselves for a fault
    // Bytes of the frames handed over and not yet being written: at most kMaxWaitingBytes, or one
    // frame of any size.
    static constexpr std::size_t kMaxWaitingBytes = 4u << 20;
    std::size_t waiting_bytes_ = 0;

    std::thread io_thread_;  // last: starts once everything above exists
};

struct Socket::Owned {
    std::mutex conn_mu;     // Conn, between Connect or assignment and the threads that send
    std::mutex connect_mu;  // one connect at a time, each leaving exactly one connection in use
    std::mutex list_mu;
    std::vector<std::shared_ptr<Connection>> connections;
};

Socket::Socket() : owned_(std::make_shared<Owned>()) {}

Socket::Socket(const Socket& o)
    : Conn([&] {
          std::lock_guard l(o.owned_->conn_mu);
          return o.Conn;
      }()),
      WebsocketDialer(o.WebsocketDialer),
      Url(o.Url),
      ConnectionOptions(o.ConnectionOptions),
      RequestHeader(o.RequestHeader),
      OnConnected(o.OnConnected),
      OnTextMessage(o.OnTextMessage),
      OnBinaryMessage(o.OnBinaryMessage),
      OnConnectError(o.OnConnectError),
      OnDisconnected(o.OnDisconnected),
      OnPingReceived(o.OnPingReceived),
      OnPongReceived(o.OnPongReceived),
      OnReadError(o.OnReadError),
      MessagesOnNetworkThread(o.MessagesOnNetworkThread),
      IsConnected(o.IsConnected.load()),
      sendMu(o.sendMu),
      receiveMu(o.receiveMu),
      owned_(std::make_shared<Owned>()) {}

Socket& Socket::operator=(const Socket& o) {
    if (this == &o) return *this;
    RetireConnections();
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard l(o.owned_->conn_mu);
        conn = o.Conn;
    }
    {
        std::lock_guard l(owned_->conn_mu);
        Conn = std::move(conn);
    }
    WebsocketDialer = o.WebsocketDialer;
    Url = o.Url;
    ConnectionOptions = o.ConnectionOptions;
    RequestHeader = o.RequestHeader;
    OnConnected = o.OnConnected;
    OnTextMessage = o.OnTextMessage;
    OnBinaryMessage = o.OnBinaryMessage;
    OnConnectError = o.OnConnectError;
    OnDisconnected = o.OnDisconnected;
    OnPingReceived = o.OnPingReceived;
    OnPongReceived = o.OnPongReceived;
    OnReadError = o.OnReadError;
    MessagesOnNetworkThread = o.MessagesOnNetworkThread;
    IsConnected = o.IsConnected.load();
    sendMu = o.sendMu;
    receiveMu = o.receiveMu;
    return *this;
}

Socket::~Socket() { RetireConnections(); }

// Closes every connection this object dialled (with a close frame when it is still open) and
// makes sure none of their endings reach this object afterwards.
void Socket::RetireConnections() {
    std::vector<std::shared_ptr<Connection>> old;
    {
        std::lock_guard l(owned_->list_mu);
        old.swap(owned_->connections);
    }
    for (auto& c : old) {
        c->retired = true;
        c->Shutdown(true);
        if (c->reader.joinable()) {
            if (c->reader.get_id() == std::this_thread::get_id())
                c->reader.detach();  // called from that connection's own callback: it ends by itself
            else
                c->reader.join();
        }
    }
}

void Socket::Connect() {
    std::lock_guard serial(owned_->connect_mu);
    WebsocketDialer.EnableCompression = ConnectionOptions.UseCompression;
    WebsocketDialer.TLSClientConfig = TlsConfig{ConnectionOptions.InsecureSkipVerify};
    WebsocketDialer.Proxy = ConnectionOptions.Proxy;
    WebsocketDialer.Subprotocols = ConnectionOptions.Subprotocols;

    RetireConnections();
    auto conn = std::make_shared<Connection>();
    const std::string err = conn->Dial(Url, RequestHeader, WebsocketDialer);
    if (!err.empty()) {
        conn->Shutdown(false);
        {
            std::lock_guard l(owned_->conn_mu);
            Conn.reset();
        }
        PrintLine("Error while connection to server " + err);
        IsConnected = false;
        if (OnConnectError) OnConnectError(err, *this);
        return;
    }
    {
        std::lock_guard l(owned_->conn_mu);
        Conn = conn;
    }
    if (OnConnected) {
        IsConnected = true;
        OnConnected(*this);
    }
    conn->StartReader();
    {
        std::lock_guard l(owned_->list_mu);
        owned_->connections.push_back(conn);
    }
    conn->callbacks = Callbacks{OnTextMessage, OnBinaryMessage, OnDisconnected, OnPingReceived, OnPongReceived, OnReadError};
    if (MessagesOnNetworkThread) {
        // A plain pointer: the connection owns this function, and this object outlives its threads.
        conn->deliver = [this, c = conn.get()](bool text, const std::string& data) {
            if (c->retired) return;
            const auto& on = text ? c->callbacks.OnTextMessage : c->callbacks.OnBinaryMessage;
            if (on) on(data, *this);
        };
    }
    conn->reader = std::thread([this, conn] { ReaderTask(conn); });
}

void Socket::ReaderTask(std::shared_ptr<Connection> conn) {
    const Callbacks* cb = &conn->callbacks;
    bool saw_close = false;
    for (;;) {
        Event e;
        {
            std::lock_guard read_lock(*receiveMu);
            conn->RequestRead();
            for (e = conn->NextEvent(); e.kind == Event::Ping || e.kind == Event::Pong || e.kind == Event::Close;
                 e = conn->NextEvent()) {
                // Control frames were already answered by the protocol layer (pong, close echo).
                if (conn->retired || conn->closing_) continue;
                if (e.kind == Event::Ping) {
                    if (cb->OnPingReceived) cb->OnPingReceived(e.data, *this);
                } else if (e.kind == Event::Pong) {
                    PrintLine("Received PONG from server");
                    if (cb->OnPongReceived) cb->OnPongReceived(e.data, *this);
                } else {
                    saw_close = true;
                    PrintLine("Code: " + std::to_string(e.code));
                    PrintLine("Text: " + e.data);
                    if (cb->OnDisconnected) {
                        IsConnected = false;
                        cb->OnDisconnected(e.data, *this);
                    }
                }
            }
        }
        if (conn->retired) return;
        if (e.kind == Event::ReadError) {
            if (!saw_close && !conn->closing_ && cb->OnReadError) cb->OnReadError(e.data, *this);
            return;
        }
        if (e.kind == Event::Text) {
            if (cb->OnTextMessage) cb->OnTextMessage(e.data, *this);
        } else if (cb->OnBinaryMessage) {
            cb->OnBinaryMessage(e.data, *this);
        }
    }
}

std::string Socket::send(int type, const std::string& data) {
    std::lock_guard l(*sendMu);
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard cl(owned_->conn_mu);
        conn = Conn;
    }
    if (!conn) return "not connected";
    switch (type) {
        case 1: return conn->Write(true, data);
        case 2: return conn->Write(false, data);
        case 8: {
            const int code = data.size() >= 2 ? (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]) : 1005;
            return conn->WriteClose(code);
        }
        default: return "unsupported message type " + std::to_string(type);
    }
}

bool Socket::SendText(const std::string& text) {
    const std::string err = send(1, text);
    if (!err.empty()) PrintLine("ERROR write: " + err);
    return err.empty();
}

void Socket::SendTextAsync(const std::string& text, std::function<void(bool)> done) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard cl(owned_->conn_mu);
        conn = Conn;
    }
    auto finish = [done = std::move(done)](const std::string& err) {
        if (!err.empty()) PrintLine("ERROR write: " + err);
        if (done) done(err.empty());
    };
    if (!conn) return finish("not connected");
    conn->WriteAsync(true, text, std::move(finish));
}

void Socket::SendBinary(const std::string& bytes) {
    if (auto err = send(2, bytes); !err.empty()) PrintLine("ERROR write: " + err);
}

void Socket::Close() {
    const std::string err = send(8, std::string("\x03\xE8", 2));
    if (!err.empty()) PrintLine("ERROR write close: " + err);
    CloseNetwork();
    if (OnDisconnected) {
        IsConnected = false;
        OnDisconnected(err, *this);
    }
}

void Socket::CloseNetwork() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard l(owned_->conn_mu);
        conn = Conn;
    }
    if (conn) conn->CloseNetwork();
}

}  // namespace lokmar::cloud
