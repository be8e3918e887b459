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
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "cloud/header_check.h"
#include "cloud/tls_client.h"
#include "util/json_limits.h"
#include "util/name_lookup.h"
#include "util/url.h"

namespace lokmar::cloud {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Diagnostics of the connection go to standard output, one whole line at a time, escaped as log
// lines are (a peer's text can neither start a line of its own nor steer a terminal), and at most
// kPerSecond lines a second for each socket: a peer that floods pongs must not flood the journal.
// What is left out is counted in one line once its second is over.
class StdoutLines {
public:
    static constexpr int kPerSecond = 20;

    // True when the line was left out as the first of its second: the caller arranges the count's
    // line for the second's end.
    bool Print(const std::string& line) {
        std::lock_guard l(mu_);
        const auto now = Clock::now();
        if (now - window_ >= std::chrono::seconds(1)) {
            FlushLocked();
            window_ = now;
            printed_ = 0;
        }
        if (printed_ < kPerSecond) {
            ++printed_;
            Write(logx::EscapeControls(line));
            return false;
        }
        return ++left_out_ == 1;
    }
    Clock::time_point WindowEnd() const {
        std::lock_guard l(mu_);
        return window_ + std::chrono::seconds(1);
    }
    // Tells how many lines were left out, once their second is over.
    void FlushDue() {
        std::lock_guard l(mu_);
        if (Clock::now() - window_ >= std::chrono::seconds(1)) FlushLocked();
    }

private:
    void FlushLocked() {
        if (left_out_ == 0) return;
        Write("... " + std::to_string(left_out_) + (left_out_ == 1 ? " line left out" : " lines left out"));
        left_out_ = 0;
    }
    static void Write(const std::string& line) {
        static std::mutex whole_lines;
        std::lock_guard l(whole_lines);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    mutable std::mutex mu_;
    Clock::time_point window_{};
    int printed_ = 0;
    std::size_t left_out_ = 0;
};

namespace {

// The timer owns itself: it tells the count at the second's end whatever became of the socket.
void PrintLine(net::io_context& ioc, const std::shared_ptr<StdoutLines>& lines, const std::string& line) {
    if (!lines->Print(line)) return;
    auto timer = std::make_shared<net::steady_timer>(ioc, lines->WindowEnd());
    timer->async_wait([timer, lines](beast::error_code) { lines->FlushDue(); });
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

// The opening handshake's answer is bounded as the cloud's HTTP answers are: its head by the
// protocol layer's parser (8 KiB), the rest by a budget on what is read before the answer ends. Only
// a 101 answer opens a connection, and it has no body: the bound keeps a refusal with a large or
// endless body from growing memory before the dial fails.
constexpr std::size_t kMaxUpgradeHead = 8 * 1024;
constexpr std::size_t kMaxUpgradeBody = 64 * 1024;

// A stream layer that counts the bytes read through it while a budget is set: once they reach it,
// the next read fails (one read may pass it by what it takes at once, at most 64 KiB for the
// protocol layer's HTTP reads). Everything else passes straight through.
template <class Next>
class ReadBudget {
public:
    using executor_type = typename Next::executor_type;
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    template <class... Args>
    explicit ReadBudget(Args&&... args) : next_(std::forward<Args>(args)...) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    void Limit(std::size_t bytes) { left_ = bytes; }
    void Unlimit() { left_ = kNone; }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (left_ == 0) {
            net::post(get_executor(), beast::bind_front_handler(std::forward<Handler>(handler),
                                                                beast::error_code(beast::http::error::body_limit), std::size_t{0}));
            return;
        }
        next_.async_read_some(buffers, Counted<std::decay_t<Handler>>{std::forward<Handler>(handler), &left_});
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return next_.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    template <class Handler>
    struct Counted {
        Handler handler;
        std::size_t* left;
        void operator()(beast::error_code ec, std::size_t n) {
            if (*left != kNone) *left -= std::min(n, *left);
            handler(ec, n);
        }
    };

    Next next_;
    std::size_t left_ = kNone;
};

// The closing handshake's end is the next layer's, with a deadline: every close, ours or the
// protocol layer's own after a frame that breaks the protocol, waits at most a second for the peer
// to end the connection before it is dropped. A deadline already queued when the end came does
// nothing.
template <class Next, class Handler>
void async_teardown(beast::role_type role, ReadBudget<Next>& stream, Handler&& handler) {
    auto over = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(stream.get_executor(), std::chrono::seconds(1));
    auto& lowest = beast::get_lowest_layer(stream);
    timer->async_wait([timer, over, &lowest](beast::error_code ec) {
        if (ec || *over) return;
        beast::error_code ignored;
        lowest.socket().close(ignored);
    });
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), [timer, over, handler = std::forward<Handler>(handler)](beast::error_code ec) mutable {
        *over = true;
        timer->cancel();
        handler(ec);
    });
}

template <class Next>
void teardown(beast::role_type role, ReadBudget<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace

// One connection, from its dial to its end: one handler per step, each opening with its check that
// the session is still the one wanted (a dial let go, failed or timed out takes no further step), a
// timer per wait. It reaches its Socket only while that socket still has it as its current
// connection (owner_ is cleared when it is let go), so an ending connection changes nothing.
class Socket::Session : public std::enable_shared_from_this<Socket::Session> {
public:
    using PlainWs = websocket::stream<ReadBudget<beast::tcp_stream>>;
    using TlsWs = websocket::stream<ReadBudget<beast::ssl_stream<beast::tcp_stream>>>;

    Session(net::io_context& ioc, Socket* owner, std::shared_ptr<std::atomic<int>> live, std::shared_ptr<StdoutLines> lines)
        : ioc_(ioc), owner_(owner), live_(std::move(live)), lines_(std::move(lines)), dial_timer_(ioc), write_timer_(ioc), close_timer_(ioc) {
        ++*live_;
    }
    ~Session() { Release(); }

    enum class State { Dialling, Open, Ended };
    State state() const { return state_; }
    // Its network connection is closed (or was never opened and never will be).
    bool Gone() const { return gone_; }
    // Runs on the loop once the network connection is closed.
    void WhenGone(std::function<void()> fn) { on_gone_ = std::move(fn); }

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
        // The whole dial, from name lookup to the upgrade's answer: when it runs out, the dial ends
        // at once, whatever step is under way.
        dial_timer_.expires_after(dialer_.DialTimeout);
        dial_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->state_ != State::Dialling) return;
            self->timed_out_ = true;
            self->fail(beast::error::timeout, self->stage_);
        });
        Resolve();
    }

    // Let go by its socket: nothing reaches it any more. Open, it ends with a close frame; being
    // dialled, the dial stops at once.
    void Retire(bool graceful) {
        owner_ = nullptr;
        if (state_ == State::Open && graceful && !gone_) return Close(1000);
        closing_ = true;
        if (state_ == State::Dialling) state_ = State::Ended;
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
        if (state_ == State::Dialling) return fail(net::error::operation_aborted, stage_);
        CloseSocket();
    }

    // Takes one whole message, whose outcome goes to `done` later ("" when written), or returns at
    // once why it refused it (and `done` never runs).
    [[nodiscard]] Error Write(bool text, const std::string& data, std::function<void(const std::string&)> done) {
        if (state_ != State::Open || gone_ || close_queued_ || !abort_reason_.empty()) return "connection closed";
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

    void fail(beast::error_code ec, const std::string& stage) {
        FailDial(timed_out_ ? std::string("dial timed out") : stage + ": " + ec.message());
    }

    void FailDial(const std::string& error) {
        if (state_ != State::Dialling) return;
        state_ = State::Ended;
        CloseSocket();
        if (owner_) std::exchange(owner_, nullptr)->DialFailed(error);
    }

    // The name lookup, on the loop: a stop or a retired dial ends it at once, with no thread to wait
    // for. The parser has checked the port.
    void Resolve() {
        stage_ = "resolve";
        lookup_ = StartLookup(ioc_, url_.host, static_cast<std::uint16_t>(std::stoi(url_.port)),
                              [weak = weak_from_this()](Result<Endpoints> r) {
                                  if (auto self = weak.lock()) self->on_resolve(std::move(r));
                              });
    }

    void on_resolve(Result<Endpoints> results) {
        lookup_.reset();
        if (state_ != State::Dialling) return;
        if (!results) return FailDial(timed_out_ ? std::string("dial timed out") : "resolve: " + results.error());
        stage_ = "connect";
        WithWs([&](auto& ws) {
            beast::get_lowest_layer(ws).async_connect(*results, beast::bind_front_handler(&Session::on_connect, shared_from_this()));
        });
    }

    void on_connect(beast::error_code ec, tcp::endpoint) {
        if (state_ != State::Dialling) return;
        if (ec) return fail(ec, "connect");
        WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), ec); });
        if (!tls_ws_) return Upgrade();
        // SNI, and the name (or address) the certificate must be for.
        auto& tls = tls_ws_->next_layer().next_layer();
        if (!PreparePeerCheck(tls.native_handle(), url_.host)) return fail(net::error::invalid_argument, "tls setup");
        stage_ = "tls handshake";
        tls.async_handshake(ssl::stream_base::client, beast::bind_front_handler(&Session::on_tls_handshake, shared_from_this()));
    }

    void on_tls_handshake(beast::error_code ec) {
        if (state_ != State::Dialling) return;
        if (ec) return fail(ec, "tls handshake");
        Upgrade();
    }

    void Upgrade() {
        stage_ = "handshake";
        // The request is built within the call: a header the protocol layer cannot hold (a value of
        // 64 KiB or more) throws there, and fails this dial only.
        try {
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
                ws.next_layer().Limit(kMaxUpgradeHead + kMaxUpgradeBody);
                ws.async_handshake(url_.authority, url_.target, beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
            });
        } catch (const std::exception& e) {
            FailDial(std::string("handshake: ") + e.what());
        }
    }

    void on_handshake(beast::error_code ec) {
        if (state_ != State::Dialling) return;
        if (ec) return fail(ec, "handshake");
        dial_timer_.cancel();
        state_ = State::Open;
        WithWs([&](auto& ws) {
            ws.next_layer().Unlimit();
            // Every closing handshake, ours or the protocol layer's own (after a frame that breaks
            // the protocol), gets at most a second before the connection is dropped.
            websocket::stream_base::timeout limits{};
            limits.handshake_timeout = std::chrono::seconds(1);
            limits.idle_timeout = websocket::stream_base::none();
            limits.keep_alive_pings = false;
            ws.set_option(limits);
            // Control frames arrive inside a read. A plain pointer: the stream owns this callback,
            // and the session owns the stream.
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
            PrintLine(ioc_, lines_, "Received PONG from server");
            if (s.OnPongReceived) s.OnPongReceived(data, s);
        } else {
            saw_close_ = true;
            PrintLine(ioc_, lines_, "Code: " + std::to_string(code));
            PrintLine(ioc_, lines_, "Text: " + data);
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
        if (!writing_ && state_ == State::Open) WriteNext();
    }

    // Writes the first queued message; its completion starts the next. One at a time: a write's
    // completion may hand over the next frame itself.
    void WriteNext() {
        if (state_ != State::Open || close_started_) return Drain("connection closed");
        writing_ = true;
        // Being written from here on: no longer waiting.
        waiting_bytes_ -= outgoing_.front().data.size();
        if (outgoing_.front().kind == Outgoing::Close) return CloseNext();
        // A peer that stops reading fills the TCP buffers and the write never completes. A
        // deadline whose completion was already queued when its write ended does nothing.
        const std::uint64_t generation = ++write_generation_;
        write_timer_.expires_after(dialer_.WriteTimeout);
        write_timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            if (ec || generation != self->write_generation_) return;
            self->write_timed_out_ = true;
            self->Abort("write timed out");
        });
        WithWs([&](auto& ws) {
            ws.text(outgoing_.front().kind == Outgoing::Text);
            ws.async_write(net::buffer(outgoing_.front().data), beast::bind_front_handler(&Session::on_write, shared_from_this()));
        });
    }

    void on_write(beast::error_code ec, std::size_t) {
        ++write_generation_;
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
        writing_ = false;
        if (done.done) done.done(err);
        // Unless the outcome's callback handed over a frame, which then started writing.
        if (!writing_ && !outgoing_.empty()) WriteNext();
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
        if (auto lookup = std::exchange(lookup_, nullptr)) lookup->Cancel();
        dial_timer_.cancel();
        WithWs([&](auto& ws) { beast::get_lowest_layer(ws).socket().close(ec); });
        Release();
    }

    // The connection counts as gone from here on: every step after this one checks its state first,
    // so none opens it again.
    void Release() {
        if (gone_) return;
        gone_ = true;
        --*live_;
        if (auto fn = std::exchange(on_gone_, nullptr)) net::post(ioc_, std::move(fn));
    }

    net::io_context& ioc_;
    Socket* owner_;  // null once let go
    std::shared_ptr<std::atomic<int>> live_;  // the socket's count of connections not yet closed
    std::shared_ptr<StdoutLines> lines_;
    std::shared_ptr<NameLookup> lookup_;  // while the name is looked up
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
    std::string stage_ = "resolve";  // the dial's step under way, for its failure
    bool timed_out_ = false;
    bool write_timed_out_ = false;
    std::uint64_t write_generation_ = 0;  // one per write: tells a write's own deadline from a stale one
    bool writing_ = false;        // a write (or the close) is under way: the first queued
    bool closing_ = false;        // our own close is under way: the peer's answer is no news
    bool saw_close_ = false;      // the peer's close frame came
    bool close_queued_ = false;
    bool close_started_ = false;
    bool gone_ = false;
    std::function<void()> on_gone_;
    std::string abort_reason_;    // set once we closed the connection ourselves for a fault
    beast::flat_buffer read_buffer_;
    std::deque<Outgoing> outgoing_;  // the first is being written while writing_
    // Bytes of the frames handed over and not yet being written: at most kMaxWaitingBytes, or one
    // frame of any size.
    static constexpr std::size_t kMaxWaitingBytes = 4u << 20;
    std::size_t waiting_bytes_ = 0;
};

Socket::Socket(net::io_context& loop, std::shared_ptr<ssl::context> tls)
    : loop_(loop), tls_(std::move(tls)), lines_(std::make_shared<StdoutLines>()) {}

Socket::~Socket() {
    dial_waits_ = false;
    Retire(false);
    if (auto old = std::exchange(closing_, nullptr)) old->Retire(false);
}

bool Socket::DialParams::operator==(const DialParams&) const = default;

Socket::DialParams Socket::Asked() const {
    return DialParams{Url, RequestHeader, WebsocketDialer.Subprotocols, WebsocketDialer.EnableCompression,
                      WebsocketDialer.TLSClientConfig && WebsocketDialer.TLSClientConfig->InsecureSkipVerify};
}

void Socket::Retire(bool graceful) {
    auto s = std::exchange(session_, nullptr);
    if (!s) return;
    s->Retire(graceful);
    if (s->Gone()) return;
    // Closing with its close frame: the next dial waits for its end. An older one still closing
    // (there is none unless a dial was let go meanwhile) goes at once.
    if (closing_) closing_->Retire(false);
    closing_ = s;
    s->WhenGone([token = std::weak_ptr<int>(token_), this, gone = s.get()] {
        if (token.lock()) OldGone(gone);
    });
}

void Socket::OldGone(const Session* gone) {
    if (closing_.get() != gone) return;
    closing_.reset();
    if (std::exchange(dial_waits_, false)) StartDial();
}

bool Socket::Dialling() const { return dial_waits_ || (session_ && session_->state() == Session::State::Dialling); }

bool Socket::Settled() const { return *live_ == 0; }

std::shared_ptr<ssl::context> Socket::TlsContext() {
    if (!tls_) {
        tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
        TrustSystemStore(*tls_);
    }
    return tls_;
}

bool Socket::Open() const { return session_ && session_->state() == Session::State::Open && !session_->Gone(); }

void Socket::Opened() {
    if (OnConnected) {
        IsConnected = true;
        OnConnected(*this);
    }
}

void Socket::DialFailed(const std::string& error) {
    session_.reset();
    PrintLine(loop_, lines_, "Error while connection to server " + error);
    IsConnected = false;
    if (OnConnectError) OnConnectError(error, *this);
}

void Socket::Connect() {
    WebsocketDialer.EnableCompression = ConnectionOptions.UseCompression;
    WebsocketDialer.TLSClientConfig = TlsConfig{ConnectionOptions.InsecureSkipVerify};
    WebsocketDialer.Proxy = ConnectionOptions.Proxy;
    WebsocketDialer.Subprotocols = ConnectionOptions.Subprotocols;
    // A dial waiting for the old connection's end starts with what is set then.
    if (dial_waits_) return;
    // A dial under way that sends the same request is the one asked for.
    if (session_ && session_->state() == Session::State::Dialling && dialling_ == Asked()) return;
    // At most one connection at a time: a dial under way stops at once, an open connection gets its
    // close frame, and the new dial starts once it is gone (within a second). Messages of the new
    // connection never wait on the old one.
    Retire(true);
    if (closing_) {
        dial_waits_ = true;
        return;
    }
    StartDial();
}

void Socket::StartDial() {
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
    dialling_ = Asked();
    session_ = std::make_shared<Session>(loop_, this, live_, lines_);
    session_->Run(std::move(u), RequestHeader, WebsocketDialer, std::move(tls));
}

Error Socket::send(int type, const std::string& data) {
    if (!Open()) return "not connected";
    switch (type) {
        case 1:
        case 2:
            return session_->Write(type == 1, data, [&loop = loop_, lines = lines_](const std::string& err) {
                if (!err.empty()) PrintLine(loop, lines, "ERROR write: " + err);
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
    auto finish = [&loop = loop_, lines = lines_, done = std::move(done)](const std::string& err) {
        if (!err.empty()) PrintLine(loop, lines, "ERROR write: " + err);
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
    if (!refused.empty()) PrintLine(loop_, lines_, "ERROR write: " + refused);
    return refused.empty();
}

void Socket::SendBinary(const std::string& bytes) {
    if (const std::string refused = send(2, bytes); !refused.empty()) PrintLine(loop_, lines_, "ERROR write: " + refused);
}

void Socket::Close() {
    const std::string err = Open() ? "" : "not connected";
    if (!err.empty()) PrintLine(loop_, lines_, "ERROR write close: " + err);
    dial_waits_ = false;
    Retire(true);
    if (OnDisconnected) {
        IsConnected = false;
        OnDisconnected(err, *this);
    }
}

void Socket::CloseNetwork() {
    dial_waits_ = false;
    if (session_) session_->CloseNetwork();
}

}  // namespace lokmar::cloud
