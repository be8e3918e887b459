/*
 * Serves HTTP and WebSocket on one loopback port with Boost.Beast and a single I/O thread. Accept
 * hands each new socket to an HttpSession, which answers through on_http until a request asks for
 * an upgrade; the socket then moves into a WsSession. The public methods post their work to the
 * I/O thread through WithSession, so the sessions, their queues and flags need no lock. Pending
 * handlers hold shared pointers and keep their session alive, while the server's map holds weak
 * ones. The constructor binds and listens, Start begins to accept, and the destructor drops the
 * sessions, stops the loop and joins the thread.
 */
#include "cloud_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <deque>
#include <iostream>
#include <thread>

namespace sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The cast to unsigned char matters: std::tolower is undefined for a negative char, which a byte
// above 127 may be.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Copies the request into plain strings, so that the callbacks depend on no Beast type. The header
// map has one entry per lower-case name: of a field sent twice, the last value stays. The body is
// not passed on.
HttpRequest Describe(const http::request<http::string_body>& req) {
    HttpRequest out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    for (const auto& f : req) out.headers[Lower(std::string(f.name_string()))] = std::string(f.value());
    return out;
}

// Ends of connections are routine for a server; only the unexpected is worth a line.
bool Routine(beast::error_code ec) {
    // A time-out is routine because HttpSession gives up on a quiet kept-alive connection after 30
    // seconds.
    return ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
           ec == http::error::end_of_stream || ec == websocket::error::closed || ec == beast::error::timeout;
}

}  // namespace

class WsSession;

// Keeps Boost out of the public header. ioc is declared first and so destroyed last, after the
// acceptor and the work guard that refer to it.
struct CloudServer::Impl {
    net::io_context ioc{1};
    // Keeps run() from returning while nothing is pending; the destructor resets it.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    tcp::acceptor acceptor{ioc};
    ServerCallbacks callbacks;
    std::map<int, std::weak_ptr<WsSession>> sessions;  // touched on the I/O thread only
    // Ids count upwards and are not handed out again, so a late call for an ended session cannot
    // reach a newer one.
    int next_id = 1;
    int port = 0;
    std::thread thread;

    void Accept();
    template <class F>
    void WithSession(int id, F f);
};

// One accepted WebSocket: a read loop, and one queue for everything it writes, so that text,
// pings and the close never overlap on the stream.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(CloudServer::Impl* server, int id, tcp::socket&& socket) : server_(server), id_(id), ws_(std::move(socket)) {}

    void Start(http::request<http::string_body> req, Admission admission) {
        admission_ = std::move(admission);
        // Thirty seconds for the handshake, then no idle limit and no pings of Beast's own: those
        // that go out were asked for through CloudServer::Ping.
        ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "lokmar-sim"); }));
        // A bare `this` is enough, since the callback runs inside an operation whose handler holds
        // the session. The payload is a view that lasts for the call, hence the copy.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && server_->callbacks.on_pong)
                server_->callbacks.on_pong(id_, std::string(payload));
        });
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
    }

    // Once a close is queued, later operations are discarded, because no data may follow a close
    // frame; what was queued before it still goes out first.
    void Queue(int kind, std::string data, int code) {
        if (closing_) return;
        if (kind == kClose) closing_ = true;
        ops_.push_back({kind, std::move(data), code});
        Next();
    }

    // Bypasses the queue, so operations not yet written are lost. dropped_ is set first so that
    // OnRead can tell this end from a lost connection when the pending read fails.
    void Drop() {
        dropped_ = true;
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    static constexpr int kText = 1, kPing = 9, kClose = 8;

private:
    struct Op {
        int kind;
        std::string data;
        int code;
    };

    void OnAccept(beast::error_code ec) {
        if (ec) return Ended("handshake failed: " + ec.message());
        // A refused hub still gets its handshake completed, since a close code and reason can
        // travel only over an open WebSocket. Such a session reports on_closed without on_open
        // before it.
        if (admission_.close_code != 0) {
            Queue(kClose, admission_.close_reason, admission_.close_code);
        } else if (server_->callbacks.on_open) {
            server_->callbacks.on_open(id_);
        }
        // A refused session reads too: after the handshake, a failed read is what leads to Ended.
        Read();
    }

    void Read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (ec) {
            // Our own flags come before the error code, because the read may fail in several ways
            // after a drop or close. After a close, current_ still holds that operation, as Queue
            // let nothing in behind it.
            if (dropped_) return Ended("dropped by the cloud (no close frame)");
            if (we_closed_) return Ended("closed by the cloud, code " + std::to_string(current_.code));
            if (ec == websocket::error::closed) {
                const auto& r = ws_.reason();
                std::string how = we_closed_ ? "closed by the cloud" : "closed by the hub";
                how += ", code " + std::to_string(static_cast<int>(r.code));
                if (!r.reason.empty()) how += " \"" + std::string(r.reason.data(), r.reason.size()) + "\"";
                return Ended(how);
            }
            return Ended("connection lost: " + ec.message());
        }
        // A binary message is consumed below without a callback.
        if (ws_.got_text() && server_->callbacks.on_text) server_->callbacks.on_text(id_, beast::buffers_to_string(buffer_.data()));
        // async_read appends to the buffer; without this the next message would arrive with this
        // one in front of it.
        buffer_.consume(buffer_.size());
        Read();
    }

    // Starts the oldest operation unless one is running. busy_ stays set until `done` clears it,
    // and each success starts the next one; after an error `done` starts nothing.
    void Next() {
        if (busy_ || ops_.empty() || ended_) return;
        busy_ = true;
        // Moved into a member because async_write does not copy the text: it must stay in place
        // until `done` runs.
        current_ = std::move(ops_.front());
        ops_.pop_front();
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
            self->busy_ = false;
            if (ec && !Routine(ec)) std::cerr << "lokmar-sim: websocket write: " << ec.message() << "\n";
            if (!ec) self->Next();
        };
        switch (current_.kind) {
            case kText: {
                ws_.text(true);
                ws_.async_write(net::buffer(current_.data), done);
                break;
            }
            case kPing:
                // A control frame carries at most 125 bytes.
                ws_.async_ping(websocket::ping_data(current_.data.substr(0, 125).c_str()), done);
                break;
            default: {
                we_closed_ = true;
                websocket::close_reason cr;
                cr.code = static_cast<std::uint16_t>(current_.code);
                // The code takes two of the 125 bytes, which leaves 123: a reason of 130 bytes
                // loses its last 7.
                cr.reason = current_.data.substr(0, 123);
                ws_.async_close(cr, done);
            }
        }
    }

    // Reports the end once, however many paths lead here. The map entry goes before the callback
    // runs.
    void Ended(const std::string& how) {
        if (ended_) return;
        ended_ = true;
        server_->sessions.erase(id_);
        if (server_->callbacks.on_closed) server_->callbacks.on_closed(id_, how);
    }

    CloudServer::Impl* server_;
    int id_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    Admission admission_;
    std::deque<Op> ops_;
    Op current_{};
    bool busy_ = false, closing_ = false, we_closed_ = false, dropped_ = false, ended_ = false;
};

// A plain HTTP connection; an upgrade request turns it into a WebSocket session.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(CloudServer::Impl* server, tcp::socket&& socket) : server_(server), stream_(std::move(socket)) {}

    // Runs once per request on a kept-alive connection. req_ is reset so that nothing of the last
    // request remains, but buffer_ is kept, as it may hold the first bytes of the next one. The
    // deadline also covers writing the answer.
    void Read() {
        req_ = {};
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, req_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

private:
    void OnRead(beast::error_code ec) {
        if (ec) {
            if (!Routine(ec)) std::cerr << "lokmar-sim: http read: " << ec.message() << "\n";
            return;
        }
        if (websocket::is_upgrade(req_)) {
            // The WebSocket stream sets its own time limits, so this one is lifted before the
            // socket leaves.
            stream_.expires_never();
            const int id = server_->next_id++;
            // Without an on_upgrade callback the default close code 0 keeps the session.
            Admission admission;
            if (server_->callbacks.on_upgrade) admission = server_->callbacks.on_upgrade(id, Describe(req_));
            auto ws = std::make_shared<WsSession>(server_, id, stream_.release_socket());
            server_->sessions[id] = ws;
            ws->Start(std::move(req_), std::move(admission));
            return;
        }
        HttpAnswer answer;
        if (server_->callbacks.on_http) answer = server_->callbacks.on_http(Describe(req_));
        res_ = {};
        res_.version(req_.version());
        res_.result(static_cast<http::status>(answer.status));
        res_.set(http::field::server, "lokmar-sim");
        res_.set(http::field::content_type, "text/plain");
        res_.keep_alive(req_.keep_alive());
        res_.body() = answer.body;
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        res_.prepare_payload();
        // res_ is a member because it must outlive the write. The next read starts when the answer
        // is out, so requests are answered in order.
        http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (self->res_.keep_alive()) return self->Read();
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    CloudServer::Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
};

// One accept is pending at a time, and its handler starts the next. An abort, as when the acceptor
// is closed, ends the chain; after another error it goes on.
void CloudServer::Impl::Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;
        if (!ec) {
            beast::error_code ignored;
            // Small frames must not wait for a delayed ACK.
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<HttpSession>(this, std::move(socket))->Read();
        }
        Accept();
    });
}

// The lookup waits until the posted work runs on the I/O thread. By then the caller has returned,
// so `f` must own copies of what it uses, and nobody learns whether the session was found.
template <class F>
void CloudServer::Impl::WithSession(int id, F f) {
    net::post(ioc, [this, id, f = std::move(f)] {
        auto it = sessions.find(id);
        if (it == sessions.end()) return;
        if (auto s = it->second.lock()) f(*s);
    });
}

// The Asio calls without an error code throw, so a port already taken shows up as an exception
// here. The port is read back from the socket because with 0 the system picks it.
CloudServer::CloudServer(int port, ServerCallbacks callbacks) : impl_(std::make_shared<Impl>()) {
    impl_->callbacks = std::move(callbacks);
    const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(net::socket_base::max_listen_connections);
    impl_->port = impl_->acceptor.local_endpoint().port();
}

void CloudServer::Start() {
    // Connections that came meanwhile wait in the listen queue.
    impl_->Accept();
    // An exception thrown in a handler leaves run(); it is logged and the loop resumes, so one
    // failed handler does not end the server. A normal return means stopped or out of work.
    impl_->thread = std::thread([impl = impl_.get()] {
        for (;;) {
            try {
                impl->ioc.run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "lokmar-sim: cloud server: " << e.what() << "\n";
            }
        }
    });
}

// Drop leaves the map alone, so the loop over it is not disturbed. The stop is posted behind the
// drops and ends run() even if an idle HTTP connection has time left. After the join no callback
// runs any more.
CloudServer::~CloudServer() {
    net::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->acceptor.close(ec);
        for (auto& [id, weak] : impl->sessions)
            if (auto s = weak.lock()) s->Drop();
    });
    impl_->work.reset();
    // Give the drops a moment to run, then stop whatever is left.
    net::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
    if (impl_->thread.joinable()) impl_->thread.join();
}

int CloudServer::port() const { return impl_->port; }

void CloudServer::SendText(int id, const std::string& text) {
    impl_->WithSession(id, [text](WsSession& s) { s.Queue(WsSession::kText, text, 0); });
}

void CloudServer::Ping(int id, const std::string& data) {
    impl_->WithSession(id, [data](WsSession& s) { s.Queue(WsSession::kPing, data, 0); });
}

void CloudServer::Close(int id, int code, const std::string& reason) {
    impl_->WithSession(id, [code, reason](WsSession& s) { s.Queue(WsSession::kClose, reason, code); });
}

void CloudServer::Drop(int id) {
    impl_->WithSession(id, [](WsSession& s) { s.Drop(); });
}

}  // namespace sim
