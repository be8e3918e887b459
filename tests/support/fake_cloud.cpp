/*
 * Runs loopback WebSocket and HTTP servers that tests can script, and issues the throwaway
 * certificates for their TLS variants. Each server owns a ServerCore, whose single thread runs a
 * Listener and one session object per client; a session stays alive through its pending handlers.
 * Sessions write what they receive into a shared state under one mutex and signal its condition
 * variable, which is what the Wait methods block on. In the other direction, test threads post an
 * action to a session's strand and wait on a Completion for its result. Server options have to be
 * in place before the core is created, because accepting starts at once.
 */
#include "fake_cloud.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace lokmar::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

//------------------------------------------------------------------------------
// Test PKI

[[noreturn]] void ThrowSsl(const std::string& what) {
    // The default text stands when OpenSSL has queued no error. The first queued error is reported
    // and the rest cleared, so that a later failure does not show a stale reason.
    char buf[256] = "unknown error";
    if (const unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("test PKI: " + what + ": " + buf);
}

// The deleters carry no state, and unique_ptr skips them for null, so a failed allocation can be
// checked after it has been wrapped.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr NewKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) ThrowSsl("key generation");
    return key;
}

// Gives two lower-case digits per random byte, high half first: the byte 0xAF becomes "af", and 8
// bytes make 16 characters.
std::string RandomHex(int bytes) {
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    if (RAND_bytes(raw.data(), bytes) != 1) ThrowSsl("random");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

using Extensions = std::vector<std::pair<int, std::string>>;

// Issues a certificate for `key`; a null `issuer` makes it self-signed.
X509Ptr NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* signing_key, const Extensions& exts,
                const CertValidity& validity = {}) {
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1) ThrowSsl("certificate");
    // A random serial, so that no two test authorities ever issue the same (issuer, serial).
    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    // At most 63 random bits keep the encoded serial positive and within 8 bytes. The conversion
    // writes into the serial the certificate already owns, so there is nothing further to free.
    if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        ThrowSsl("serial");
    // Both counts are taken as seconds from the present moment, so a negative value lies in the
    // past. That is how a certificate that has expired or is not yet valid can be made.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.from.count()) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.until.count()))
        ThrowSsl("validity");
    // The name belongs to the certificate and is edited in place. It must be filled before the
    // issuer name is set, since a self-signed certificate copies its issuer from this very
    // subject.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) != 1)
        ThrowSsl("subject");
    X509* signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 || X509_set_pubkey(cert.get(), key) != 1)
        ThrowSsl("issuer");
    // Runs after the public key is set, because the "hash" key identifier is computed from it. The
    // order of the list matters too: "keyid:always" reads the signer's subject key identifier, and
    // for a self-signed certificate that extension must already have been added here.
    for (const auto& [nid, value] : exts) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) ThrowSsl("extension " + value);
        // The certificate takes its own copy, so the extension is freed in either case, and before
        // the check, so that the throw does not leak it.
        const int added = X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1) ThrowSsl("extension " + value);
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's length, hence the test for a value above zero rather than
    // for 1.
    if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) ThrowSsl("signature");
    return cert;
}

// Runs `write` on a freshly truncated file and expects 1 from it, as the PEM_write functions
// return. The file is closed before that result is looked at, so the handle is released on failure
// too, and an error that shows only when buffered data is flushed is still caught.
void WritePem(const std::string& path, const std::function<int(FILE*)>& write) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("test PKI: cannot write " + path);
    const int ok = write(f);
    if (std::fclose(f) != 0 || ok != 1) ThrowSsl("writing " + path);
}

//------------------------------------------------------------------------------
// Shared pieces of both servers

// Ends of connections are routine for a test peer; only the unexpected is worth a line.
void fail(beast::error_code ec, const char* what) {
    // operation_aborted and bad_descriptor follow from this side closing a socket that still has
    // work pending. stream_truncated is a TLS peer that dropped TCP without its closing message.
    if (ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset ||
        ec == net::error::bad_descriptor || ec == websocket::error::closed || ec == http::error::end_of_stream ||
        ec == ssl::error::stream_truncated)
        return;
    std::cerr << "fake cloud: " << what << ": " << ec.message() << "\n";
}

// Gives the first match, ignoring case. A missing header and one with an empty value both give "",
// and HeaderPresent tells the two apart.
std::string HeaderValue(const HeaderList& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return "";
}

bool HeaderPresent(const HeaderList& headers, const std::string& name) {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return true;
    return false;
}

// Copies names, in the spelling received, and values into strings of their own, so the list
// outlives the request. A repeated header stays as separate entries.
template <class Fields>
HeaderList ListHeaders(const Fields& fields) {
    HeaderList out;
    for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

// Hands one result from a session's strand to the test thread that waits for it.
class Completion {
public:
    // May be called once per Completion, since a promise hands out a single future. Callers take
    // it before they give the Completion away.
    std::future<bool> Future() { return promise_.get_future(); }
    // Only the first result counts; called from one strand only.
    void Set(bool ok) {
        // A second set_value on the promise would throw. The WebSocket close relies on this check:
        // the write signal reports true first, and the handler of the finished close may report
        // again later.
        if (set_) return;
        set_ = true;
        promise_.set_value(ok);
    }
    // A task dropped unrun (the server is going away) counts as a failure.
    static bool Get(std::future<bool>& f) {
        // When the last owner of a Completion goes without calling Set, the promise is broken and
        // get() throws future_error, which becomes false here.
        try {
            return f.get();
        } catch (const std::future_error&) {
            return false;
        }
    }

private:
    std::promise<bool> promise_;
    bool set_ = false;
};

// One TCP connection of a server, as the server's owner sees it.
class Connection {
public:
    virtual ~Connection() = default;
    // Closes the TCP connection at once, without any closing handshake.
    virtual void Close(std::shared_ptr<Completion> done) = 0;
};

// What a server and its sessions share; outlives both, so that neither order of their ends matters.
struct SharedState {
    // Guards `live` and, in the derived states, the records and routes as well. Whoever changes
    // something that a Wait looks at must notify `cv`.
    mutable std::mutex mu;
    std::condition_variable cv;
    // Weak, so that the list does not prolong a session's life; a session's own pending handlers
    // do that.
    std::vector<std::weak_ptr<Connection>> live;

    // Drops the entries of finished sessions on each new connection, so the list does not grow
    // with every client a long test has had.
    void Track(const std::shared_ptr<Connection>& c) {
        std::lock_guard lk(mu);
        std::erase_if(live, [](const auto& w) { return w.expired(); });
        live.push_back(c);
    }
    // The predicate runs with `mu` held, so it must read the state directly and not call a method
    // that locks again. The result is the predicate's last value, so a condition already met
    // returns true at once, even with a zero timeout.
    template <class Pred>
    bool Wait(std::chrono::milliseconds timeout, Pred pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, timeout, pred);
    }
};

// Accepts loopback connections; each connection gets its own strand.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    using OnConnection = std::function<void(tcp::socket&&)>;

    // The socket is already listening when the constructor returns, so a client may connect before
    // run(); the system queues it until the first accept. A failure to open, bind or listen
    // throws.
    Listener(net::io_context& ioc, OnConnection on_connection)
        : ioc_(ioc), acceptor_(net::make_strand(ioc)), on_connection_(std::move(on_connection)) {
        // Port 0: the system picks a free port, so tests never collide.
        const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), 0};
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen(net::socket_base::max_listen_connections);
    }

    // Asks the socket, since the port is unknown until bind has picked one. It works only while
    // the acceptor is open, which is why ServerCore keeps a copy.
    int port() const { return acceptor_.local_endpoint().port(); }
    void run() { do_accept(); }

    void Stop(std::shared_ptr<Completion> done) {
        // The close is posted because the acceptor may be touched only on its own strand once the
        // I/O thread runs. Closing ends the pending accept with operation_aborted, which on_accept
        // takes as the end of the loop.
        net::post(acceptor_.get_executor(), [self = shared_from_this(), done] {
            beast::error_code ec;
            self->acceptor_.close(ec);
            done->Set(true);
        });
    }

private:
    void do_accept() {
        // The new socket is bound to a strand of its own, and the session built on it inherits
        // that strand for all its handlers. That is why the sessions' own members need no lock.
        acceptor_.async_accept(net::make_strand(ioc_),
                               beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
    }

    void on_accept(beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted) return;  // closed by Stop
        if (ec) {
            std::cerr << "fake cloud: accept: " << ec.message() << "; no more connections\n";
            return;
        }
        // Small frames must not wait for a delayed ACK.
        socket.set_option(tcp::no_delay(true), ec);
        // The connection is handed over, and so tracked, before the next accept starts.
        // Connections therefore enter the list in the order they were accepted.
        on_connection_(std::move(socket));
        do_accept();
    }

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    OnConnection on_connection_;
};

// A listener and the one thread that runs all of a server's I/O. Its end closes the listener and
// every connection, then stops and joins the thread, whatever state the connections are in.
class ServerCore {
public:
    using Factory = std::function<std::shared_ptr<Connection>(tcp::socket&&)>;

    // The lambda copies the member state_, as the parameter has been moved from by then. This
    // needs state_ and ioc_ to be declared ahead of listener_. `make` runs on the I/O thread, and
    // Track stores only a weak pointer, so the session must have started an operation that keeps
    // it alive.
    ServerCore(std::shared_ptr<SharedState> state, Factory make)
        : state_(std::move(state)),
          listener_(std::make_shared<Listener>(
              ioc_, [state = state_, make = std::move(make)](tcp::socket&& s) { state->Track(make(std::move(s))); })) {
        // The port is read and the first accept started while no thread runs the io_context yet,
        // so the acceptor is not used from two threads.
        port_ = listener_->port();
        listener_->run();
        // An exception from a handler comes out of run(). It is logged and run() is entered again,
        // so one failed handler does not end the server. A normal return means the context was
        // stopped.
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    ioc_.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "fake cloud: " << e.what() << "\n";
                }
            }
        });
    }

    ~ServerCore() {
        // The listener first, so that the list of connections below is complete.
        auto stopped = std::make_shared<Completion>();
        auto stopped_future = stopped->Future();
        listener_->Stop(std::move(stopped));
        // This depends on the I/O thread still running, which the work guard ensures. Once the
        // close has run there, no later accept can succeed.
        stopped_future.wait();

        // Strong references are collected under the lock, but the closing happens after it is
        // released. A WebSocket session locks the same mutex while it ends, so waiting with the
        // lock held would deadlock.
        std::vector<std::shared_ptr<Connection>> live;
        {
            std::lock_guard lk(state_->mu);
            for (const auto& w : state_->live)
                if (auto c = w.lock()) live.push_back(std::move(c));
        }
        std::vector<std::future<bool>> closed;
        for (auto& c : live) {
            auto done = std::make_shared<Completion>();
            closed.push_back(done->Future());
            c->Close(std::move(done));
        }
        live.clear();
        // Waits without reading the result: a connection that was over before reports false, and
        // that is as good an end here.
        for (auto& f : closed) f.wait();
        // Whatever is still queued (handlers of the aborted operations) is destroyed with the
        // io_context; stopping here means no client behaviour can keep this destructor waiting.
        ioc_.stop();
        // The thread must be joined before the members go, both because it uses ioc_ and because
        // destroying a joinable std::thread terminates the program.
        thread_.join();
    }

    int port() const { return port_; }

private:
    // Declared first and so destroyed last, after the listener whose acceptor depends on it. The
    // hint of 1 says that one thread runs it.
    net::io_context ioc_{1};
    // The thread runs until the destructor stops it, so that work posted there always runs.
    net::executor_work_guard<net::io_context::executor_type> work_{ioc_.get_executor()};
    std::shared_ptr<SharedState> state_;
    std::shared_ptr<Listener> listener_;
    std::thread thread_;
    int port_ = 0;
};

// With the older protocols switched off, TLS 1.2 and newer remain. Certificate and key are read
// here, so a missing or malformed file throws while the server is being constructed, not at the
// first client.
std::unique_ptr<ssl::context> ServerTlsContext(const TlsFiles& pki) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(pki.server_cert);
    ctx->use_private_key_file(pki.server_key, ssl::context::pem);
    return ctx;
}

//------------------------------------------------------------------------------
// WebSocket server

// Learns when a write at the TCP level completed. SendClose returns once its close frame left,
// while Beast's close operation itself lasts until the client answers.
struct WriteSignal {
    // Empty while nobody waits. It is set just before a close is started and serves for one write.
    std::function<void()> on_write;

    // The stream asks its rate policy how much it may transfer. The largest value means no limit,
    // so the policy acts purely as an observer.
    std::size_t available_read_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    std::size_t available_write_bytes() const noexcept { return (std::numeric_limits<std::size_t>::max)(); }
    void transfer_read_bytes(std::size_t) noexcept {}
    void transfer_write_bytes(std::size_t n) noexcept {
        // The callback is moved out and the member cleared before the call, so it fires once, and
        // a callback that sets a new one does not have it wiped afterwards.
        if (n == 0 || !on_write) return;
        auto f = std::move(on_write);
        on_write = nullptr;
        f();
    }
    void on_timer() noexcept {}
};

using PlainLayer = beast::basic_stream<tcp, net::any_io_executor, WriteSignal>;
using TlsLayer = ssl::stream<PlainLayer>;

enum class WsAction { text, binary, ping, close, drop };

// What is known of one upgraded connection. Records are appended and never removed, so an index
// stays valid and the frames can still be read after the session is gone.
struct WsConnRecord {
    std::weak_ptr<Connection> session;
    std::vector<WsFrame> frames;
    bool deflate = false;
    bool closed = false;
};

// `options` is written before the core starts and only read afterwards, so sessions read it
// without the mutex. `handshakes` also counts refused and stalled upgrades, while `conns` holds
// only connections whose upgrade was answered with 101.
struct WsState : SharedState {
    FakeWsOptions options;
    std::vector<WsHandshake> handshakes;
    std::vector<WsConnRecord> conns;
};

class WsConnection : public Connection {
public:
    // May be called from another thread. `done` receives true when the data was written, or for a
    // drop when the connection was still open. `code` matters only for a close.
    virtual void Act(WsAction action, std::string data, int code, std::shared_ptr<Completion> done) = 0;
    void Close(std::shared_ptr<Completion> done) override { Act(WsAction::drop, {}, 0, std::move(done)); }
};

// Rebuilds a close frame's payload from Beast's parsed form: the code as two bytes, high byte
// first, then the reason. Code 1000 gives 0x03 0xE8. A frame without a code gives an empty string.
std::string CloseFrameData(const websocket::close_reason& cr) {
    if (cr.code == websocket::close_code::none) return {};
    std::string out;
    out.push_back(static_cast<char>(cr.code >> 8));
    out.push_back(static_cast<char>(cr.code & 0xff));
    out.append(cr.reason.data(), cr.reason.size());
    return out;
}

// One client connection: the upgrade request is read here, so that it can be recorded as
// received, stalled or refused; after the upgrade, one read loop records every frame.
template <class NextLayer>
class WsSession : public WsConnection, public std::enable_shared_from_this<WsSession<NextLayer>> {
    static constexpr bool kTls = !std::is_same_v<NextLayer, PlainLayer>;
    // Marks a session that has no record in `conns`, because the upgrade has not got that far or
    // never will.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

public:
    // The pack is empty for a plain connection and holds the one TLS context otherwise, so a
    // single constructor serves both stream types.
    template <class... TlsContext>
    WsSession(std::shared_ptr<WsState> state, tcp::socket&& socket, TlsContext&... ctx)
        : state_(std::move(state)), ws_(std::move(socket), ctx...) {}

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the session.
    void run() {
        net::dispatch(ws_.get_executor(), beast::bind_front_handler(&WsSession::on_run, this->shared_from_this()));
    }

    // Posting moves the work onto the session's strand, where the flags and the stream are used.
    // The handler owns the session, so it cannot vanish before the action has run.
    void Act(WsAction action, std::string data, int code, std::shared_ptr<Completion> done) override {
        net::post(ws_.get_executor(),
                  [self = this->shared_from_this(), action, data = std::move(data), code,
                   done = std::move(done)]() mutable { self->on_act(action, std::move(data), code, std::move(done)); });
    }

private:
    // No server-side time-outs anywhere: the client's own time-outs are what tests look at, and
    // the server's end closes whatever is left.
    void on_run() {
        if constexpr (kTls) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server,
                beast::bind_front_handler(&WsSession::on_tls_handshake, this->shared_from_this()));
        } else {
            do_read_upgrade();
        }
    }

    void on_tls_handshake(beast::error_code ec) {
        if (ec) return end(ec, "tls handshake");
        do_read_upgrade();
    }

    void do_read_upgrade() {
        http::async_read(ws_.next_layer(), buffer_, req_,
                         beast::bind_front_handler(&WsSession::on_read_upgrade, this->shared_from_this()));
    }

    void on_read_upgrade(beast::error_code ec, std::size_t) {
        if (ec) return end(ec, "read upgrade");
        const FakeWsOptions& o = state_->options;
        {
            std::lock_guard lk(state_->mu);
            // Recorded before the options decide what happens, so a test can wait for an upgrade
            // request that is then stalled or refused.
            state_->handshakes.push_back({std::string(req_.target()), ListHeaders(req_)});
            state_->cv.notify_all();
        }
        // A stall wins over a refusal when both options are set.
        if (o.stall_handshake) return do_stall();
        if (o.reject_status != 0) return do_reject(o.reject_status);

        websocket::permessage_deflate pmd;
        pmd.server_enable = o.accept_deflate;
        // This only permits compression. It is used when the client offers it too, which is why
        // the decorator below looks at the answer rather than at the option.
        ws_.set_option(pmd);
        // Runs after Beast has negotiated the extensions, so the answer shows what was agreed. The
        // connection counts from here, before the 101 leaves: a client that has its answer finds
        // the connection listed, and what is sent on it at once waits for the accept to finish.
        ws_.set_option(websocket::stream_base::decorator([this, sub = o.subprotocol](websocket::response_type& res) {
            // The configured subprotocol goes into the answer whether or not the client asked for
            // it, so a test can check how the client reacts.
            if (!sub.empty()) res.set(http::field::sec_websocket_protocol, sub);
            // Beast decorates its refusals of malformed upgrades as well, and those must not be
            // listed as connections.
            if (res.result() != http::status::switching_protocols) return;
            const bool deflate =
                res[http::field::sec_websocket_extensions].find("permessage-deflate") != beast::string_view::npos;
            std::lock_guard lk(state_->mu);
            // The index is the size before the append, so the first connection gets 0. The tests
            // pass the same number as `conn`.
            index_ = state_->conns.size();
            state_->conns.push_back({this->weak_from_this(), {}, deflate, false});
            state_->cv.notify_all();
        }));
        // Control frames reach the application only through this callback.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            switch (kind) {
                case websocket::frame_type::ping:
                    // The numbers given to record() are the opcodes of RFC 6455: 1 text, 2 binary,
                    // 8 close, 9 ping, 10 pong. The callback runs as part of a read, so with
                    // stop_reading no control frames are recorded through it.
                    record(9, std::string(payload));
                    break;
                case websocket::frame_type::pong:
                    record(10, std::string(payload));
                    break;
                case websocket::frame_type::close:
                    // Tells the handler of a close started from this side that the client's close
                    // frame is already in the record.
                    close_recorded_ = true;
                    record(8, CloseFrameData(ws_.reason()));
                    break;
            }
        });
        ws_.async_accept(req_, beast::bind_front_handler(&WsSession::on_accept, this->shared_from_this()));
    }

    void on_accept(beast::error_code ec) {
        // On failure end() runs first, so the waiting actions below find the session ended and
        // report false instead of leaving their callers blocked.
        if (ec) end(ec, "websocket accept");
        // Must be set before the waiting actions run: while it is false, on_act would append them
        // to the very list being walked.
        accepted_ = !ec;
        for (auto& action : waiting_) action();
        waiting_.clear();
        if (!accepted_) return;
        // A peer that stops reading leaves the client's frames in the TCP buffers, until they fill.
        if (state_->options.stop_reading) return do_idle();
        do_read();
    }

    // Keeps the session alive without reading, until the connection fails or the server ends it.
    void do_idle() {
        // Waits for an error condition on the socket and reads nothing. The handler holds the
        // session, which no other pending operation would keep alive.
        beast::get_lowest_layer(ws_).socket().async_wait(
            tcp::socket::wait_error, [self = this->shared_from_this()](beast::error_code ec) { self->end(ec, "idle"); });
    }

    void do_read() {
        ws_.async_read(buffer_, beast::bind_front_handler(&WsSession::on_read, this->shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return end(ec, "read");
        // One read delivers a whole message, with fragments joined and compression undone, so a
        // message sent in three fragments is recorded as a single frame.
        record(ws_.got_text() ? 1 : 2, beast::buffers_to_string(buffer_.data()));
        // Beast appends to the buffer, so without this the next record would begin with the
        // previous message.
        buffer_.consume(buffer_.size());
        do_read();
    }

    // A stalled upgrade keeps reading, only to notice when the client gives up.
    void do_stall() {
        // The bytes are never committed to the buffer, so they are discarded and each read reuses
        // the same space.
        ws_.next_layer().async_read_some(
            buffer_.prepare(1024), beast::bind_front_handler(&WsSession::on_stall_read, this->shared_from_this()));
    }

    void on_stall_read(beast::error_code ec, std::size_t) {
        if (ec) return end(ec, "stalled read");
        do_stall();
    }

    void do_reject(int status) {
        // The response is a member because the asynchronous write reads it after this method has
        // returned. The body is the status's standard phrase: 503 gives "Service Unavailable" and
        // a newline. on_reject then closes the connection, matching the keep_alive(false) sent.
        res_.version(req_.version());
        res_.result(static_cast<unsigned>(status));
        res_.set(http::field::content_type, "text/plain");
        res_.body() = std::string(res_.reason()) + "\n";
        res_.keep_alive(false);
        res_.prepare_payload();
        http::async_write(ws_.next_layer(), res_,
                          beast::bind_front_handler(&WsSession::on_reject, this->shared_from_this()));
    }

    void on_reject(beast::error_code ec, std::size_t) { end(ec, "write refusal"); }

    void on_act(WsAction action, std::string data, int code, std::shared_ptr<Completion> done) {
        // Handled ahead of the other checks, so that a drop works at every stage, also during a
        // TLS handshake or a stalled upgrade, where no record exists.
        if (action == WsAction::drop) {
            const bool was_open = !ended_;
            end({}, "drop");
            return done->Set(was_open);
        }
        if (ended_ || index_ == kNone) return done->Set(false);
        auto self = this->shared_from_this();
        if (!accepted_) {
            // `this`, not `self`: the session owns the list, and a list that owned the session would
            // keep it alive if the accept's handler were dropped unrun.
            waiting_.push_back([this, action, data, code, done] { on_act(action, data, code, done); });
            return;
        }
        switch (action) {
            case WsAction::text:
            case WsAction::binary: {
                // The write reads the payload until its handler runs, long after this function has
                // returned. The handler therefore shares ownership of the string.
                auto payload = std::make_shared<std::string>(std::move(data));
                // Sets the type for the messages that follow, so it has to be set anew before each
                // write.
                ws_.text(action == WsAction::text);
                ws_.async_write(net::buffer(*payload), [self, payload, done](beast::error_code ec, std::size_t) {
                    if (ec) fail(ec, "write");
                    done->Set(!ec);
                });
                return;
            }
            case WsAction::ping:
                ws_.async_ping(websocket::ping_data(data), [self, done](beast::error_code ec) {
                    if (ec) fail(ec, "ping");
                    done->Set(!ec);
                });
                return;
            case WsAction::close: {
                // Beast takes one close per stream.
                if (close_started_) return done->Set(false);
                // Stays set once a close was started, even if it failed, so a second SendClose on
                // the same connection reports false.
                close_started_ = true;
                // Reports success as soon as the close frame has been written. Waiting for
                // async_close instead would hold the caller until the client answers, and a test
                // may want a client that does not.
                beast::get_lowest_layer(ws_).rate_policy().on_write = [done] { done->Set(true); };
                // Code 0 (none) sends a close frame without payload.
                const websocket::close_reason cr(static_cast<websocket::close_code>(code), data);
                ws_.async_close(cr, [self, done](beast::error_code ec) {
                    // If the close failed before a write completed, the callback is still set.
                    // Clearing it releases `done` and keeps it from firing on something else.
                    beast::get_lowest_layer(self->ws_).rate_policy().on_write = nullptr;
                    // Beast's close operation reads the client's answer itself, past the control
                    // callback; what it read is in reason(). Success means a close frame came,
                    // possibly one without code.
                    const websocket::close_reason& answer = self->ws_.reason();
                    if (!self->close_recorded_ && (answer.code != websocket::close_code::none || !ec))
                        self->record(8, CloseFrameData(answer));
                    // Has an effect only if the write signal did not come first, so it mainly
                    // reports a close that failed before its frame left.
                    done->Set(!ec);
                    self->end(ec, "close");
                });
                return;
            }
            case WsAction::drop:
                // Dealt with at the top of the function; the case stands here so that the switch
                // names each action.
                return;
        }
    }

    // Needs a valid index_. Its callers run only after the decorator has assigned one, since
    // frames and close results come after the upgrade.
    void record(int opcode, std::string data) {
        std::lock_guard lk(state_->mu);
        state_->conns[index_].frames.push_back({opcode, std::move(data)});
        state_->cv.notify_all();
    }

    // The TCP connection is over, whichever way it ended.
    void end(beast::error_code ec, const char* what) {
        if (ec) fail(ec, what);
        if (ended_) return;
        ended_ = true;
        // Closing aborts the operations still pending. Their handlers call end() again with
        // operation_aborted, which is not logged and stops at the ended_ check.
        beast::get_lowest_layer(ws_).close();
        // An upgrade that was refused, stalled or cut off has no record to mark, so WaitClosed
        // cannot see its end.
        if (index_ == kNone) return;
        std::lock_guard lk(state_->mu);
        state_->conns[index_].closed = true;
        state_->cv.notify_all();
    }

    std::shared_ptr<WsState> state_;
    websocket::stream<NextLayer> ws_;
    // Used first for the upgrade request and then for messages. While idling or stalling nothing
    // is kept in it.
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
    std::size_t index_ = kNone;
    std::vector<std::function<void()>> waiting_;  // sends that came before the accept finished
    bool accepted_ = false;
    bool close_started_ = false;
    bool close_recorded_ = false;
    bool ended_ = false;
};

//------------------------------------------------------------------------------
// HTTP server

struct Route {
    // Not empty unless `stall` is set: Route() refuses an empty list, and on_read picks a reply
    // without checking.
    std::vector<HttpReply> replies;
    std::size_t next = 0;
    bool stall = false;
};

struct HttpState : SharedState {
    // Keyed by the path without its query string.
    std::map<std::string, Route> routes;
    std::vector<HttpExchange> requests;
};

// One client connection: requests are read in a loop, each answered from its path's route, until
// the client closes, asks to close, or sends a request for a stalled path.
template <class Stream>
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession<Stream>> {
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

public:
    template <class... TlsContext>
    HttpSession(std::shared_ptr<HttpState> state, tcp::socket&& socket, TlsContext&... ctx)
        : state_(std::move(state)), stream_(std::move(socket), ctx...) {}

    void run() {
        net::dispatch(stream_.get_executor(),
                      beast::bind_front_handler(&HttpSession::on_run, this->shared_from_this()));
    }

    // Reports whether the connection was still open. Unlike a WebSocket session, this one leaves
    // no mark of its end in the shared state.
    void Close(std::shared_ptr<Completion> done) override {
        net::post(stream_.get_executor(), [self = this->shared_from_this(), done] {
            const bool was_open = !self->ended_;
            self->end({}, "close");
            done->Set(was_open);
        });
    }

private:
    void on_run() {
        if constexpr (kTls) {
            stream_.async_handshake(ssl::stream_base::server, beast::bind_front_handler(&HttpSession::on_tls_handshake,
                                                                                        this->shared_from_this()));
        } else {
            do_read();
        }
    }

    void on_tls_handshake(beast::error_code ec) {
        if (ec) return end(ec, "tls handshake");
        do_read();
    }

    void do_read() {
        // Starts from an empty message so that nothing of the previous request carries over.
        // buffer_ is kept on purpose, as it may already hold the start of the next request.
        req_ = {};
        http::async_read(stream_, buffer_, req_,
                         beast::bind_front_handler(&HttpSession::on_read, this->shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec) return end(ec, "read");
        const std::string target(req_.target());
        // "/hub/getKey?id=1" is looked up as "/hub/getKey". Without a "?" find() returns npos and
        // substr() takes the whole target. The recorded request keeps the query.
        const std::string path = target.substr(0, target.find('?'));
        // A path without a route gets 404 with an empty body. An empty optional means that no
        // answer is to be sent.
        std::optional<HttpReply> reply = HttpReply{404, ""};
        {
            std::lock_guard lk(state_->mu);
            state_->requests.push_back({std::string(req_.method_string()), target, ListHeaders(req_)});
            state_->cv.notify_all();
            if (auto it = state_->routes.find(path); it != state_->routes.end()) {
                Route& route = it->second;
                if (route.stall) {
                    reply.reset();
                } else {
                    // The last reply repeats once the list is used up: with two replies, requests
                    // one to four get entries 0, 1, 1 and 1. The reply is copied under the lock,
                    // because a test may replace the route at any moment.
                    reply = route.replies[std::min(route.next, route.replies.size() - 1)];
                    ++route.next;
                }
            }
        }
        // Later requests on a stalled connection are still recorded but never answered, as
        // answers must come in order.
        if (!reply || stalled_) {
            // Never reset, so the connection stays silent even for paths that have replies.
            // Reading goes on, which records further requests and notices when the client closes.
            stalled_ = true;
            return do_read();
        }
        res_ = {};
        res_.version(req_.version());
        res_.result(static_cast<unsigned>(reply->status));
        res_.set(http::field::content_type, "text/plain");
        res_.body() = std::move(reply->body);
        // Follows the client's wish, so a reused connection and a single-use one can both be
        // tested. The value is also bound into on_write, which decides between the next read and
        // closing.
        res_.keep_alive(req_.keep_alive());
        res_.prepare_payload();
        http::async_write(
            stream_, res_,
            beast::bind_front_handler(&HttpSession::on_write, this->shared_from_this(), res_.keep_alive()));
    }

    void on_write(bool keep_alive, beast::error_code ec, std::size_t) {
        if (ec) return end(ec, "write");
        if (!keep_alive) return do_close();
        do_read();
    }

    void do_close() {
        if constexpr (kTls) {
            // Sends the TLS closing message and waits for the client's, so that the client sees an
            // orderly end and not a truncated stream.
            stream_.async_shutdown(beast::bind_front_handler(&HttpSession::on_shutdown, this->shared_from_this()));
        } else {
            // Send the FIN; the socket closes with the session.
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            end(ec, "shutdown");
        }
    }

    void on_shutdown(beast::error_code ec) { end(ec, "tls shutdown"); }

    void end(beast::error_code ec, const char* what) {
        if (ec) fail(ec, what);
        if (ended_) return;
        // Set before the close, so that the aborted operations' handlers, which call end() again,
        // do nothing more.
        ended_ = true;
        beast::get_lowest_layer(stream_).close();
    }

    std::shared_ptr<HttpState> state_;
    Stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
    bool stalled_ = false;
    bool ended_ = false;
};

}  // namespace

//------------------------------------------------------------------------------

TlsFiles MakeTestPki(const std::string& dir, const std::string& host, const CertValidity& server_validity) {
    // Writes a fresh authority and one server certificate signed by it, replacing files of the
    // same names. The authority's private key is not written out, so nothing more can be issued
    // under it after this call returns.
    std::filesystem::create_directories(dir);
    TlsFiles files{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};

    PkeyPtr ca_key = NewKey();
    // A random name as well as a new key: a second authority must be a stranger to the first.
    X509Ptr ca = NewCert("lokmar test CA " + RandomHex(8), ca_key.get(), nullptr, ca_key.get(),
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});

    // 16 bytes hold an IPv6 address, the longer of the two. The parsed value itself is not used,
    // only whether parsing succeeded.
    unsigned char ip[16];
    const bool is_ip = inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    std::string san = (is_ip ? "IP:" : "DNS:") + host;
    if (host == "localhost") san += ",IP:127.0.0.1";
    PkeyPtr key = NewKey();
    // Only this certificate takes server_validity, while the authority keeps the default, so a
    // test of a bad date concerns the server's certificate alone.
    X509Ptr leaf = NewCert(host, key.get(), ca.get(), ca_key.get(),
                           {{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, san},
                            {NID_subject_key_identifier, "hash"},
                            {NID_authority_key_identifier, "keyid:always"}},
                           server_validity);

    WritePem(files.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    WritePem(files.server_cert, [&](FILE* f) { return PEM_write_X509(f, leaf.get()); });
    // Without a cipher and a password the key is written unencrypted, so the server can load it
    // without a prompt.
    WritePem(files.server_key,
             [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
    ::chmod(files.server_key.c_str(), 0600);
    return files;
}

std::string WsHandshake::Header(const std::string& name) const { return HeaderValue(headers, name); }
bool WsHandshake::Has(const std::string& name) const { return HeaderPresent(headers, name); }
std::string HttpExchange::Header(const std::string& name) const { return HeaderValue(headers, name); }
bool HttpExchange::Has(const std::string& name) const { return HeaderPresent(headers, name); }

//------------------------------------------------------------------------------

struct FakeWsServer::Impl {
    std::shared_ptr<WsState> state = std::make_shared<WsState>();
    // Declared before `core` and so destroyed after it: the core's factory uses this context
    // through a plain pointer.
    std::unique_ptr<ssl::context> tls;
    std::optional<ServerCore> core;  // last, so that it ends first
    // One send at a time: a Beast stream takes one write of each kind at once.
    std::mutex send_mu;

    // Sends one action and blocks until the session reports its result. It must not be called on
    // the server's I/O thread, which would then wait for itself.
    bool Act(WsAction action, std::string data, int code, int conn) {
        std::shared_ptr<Connection> session;
        {
            std::lock_guard lk(state->mu);
            const auto& conns = state->conns;
            if (conns.empty() || conn < -1) return false;
            // -1 means the newest connection: with three listed it selects index 2. Lower values
            // were refused above, so the cast cannot wrap.
            const std::size_t i = conn == -1 ? conns.size() - 1 : static_cast<std::size_t>(conn);
            if (i >= conns.size()) return false;
            // The state lock ends with this block. It must not be held during the wait below,
            // because the session takes it to record frames.
            session = conns[i].session.lock();
        }
        if (!session) return false;
        // Held until the result is in, so a second caller waits for the first action to finish,
        // whichever connection it is meant for.
        std::lock_guard send_lock(send_mu);
        auto done = std::make_shared<Completion>();
        auto result = done->Future();
        // The cast holds because the records in `conns` are made by WsSession alone.
        static_cast<WsConnection&>(*session).Act(action, std::move(data), code, std::move(done));
        return Completion::Get(result);
    }

    // Applies `f` to a record under the lock and returns its result by value, so the caller keeps
    // no reference into the guarded list. An unknown index gives `none`, which lets tests ask
    // about a connection that has not arrived yet.
    template <class T, class F>
    T Read(std::size_t conn, F f, T none) const {
        std::lock_guard lk(state->mu);
        return conn < state->conns.size() ? f(state->conns[conn]) : none;
    }
};

FakeWsServer::FakeWsServer(FakeWsOptions options) : impl_(std::make_unique<Impl>()) {
    // Options and TLS context come before the core, whose thread may accept a client as soon as it
    // exists.
    impl_->state->options = std::move(options);
    if (impl_->state->options.tls) impl_->tls = ServerTlsContext(impl_->state->options.pki);
    // A null pointer selects the plain session type in the factory below.
    ssl::context* ctx = impl_->tls.get();
    auto state = impl_->state;
    impl_->core.emplace(state, [state, ctx](tcp::socket&& socket) -> std::shared_ptr<Connection> {
        if (ctx) {
            auto s = std::make_shared<WsSession<TlsLayer>>(state, std::move(socket), *ctx);
            s->run();
            return s;
        }
        auto s = std::make_shared<WsSession<PlainLayer>>(state, std::move(socket));
        s->run();
        return s;
    });
}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs to destroy it.
FakeWsServer::~FakeWsServer() = default;

int FakeWsServer::port() const { return impl_->core->port(); }

std::string FakeWsServer::Url(const std::string& target) const {
    // The TLS form uses the name, so that the client has a host name to check against the
    // certificate; the plain form uses the listener's address directly.
    const bool tls = impl_->state->options.tls;
    return std::string(tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port()) + target;
}

std::size_t FakeWsServer::Connections() const {
    std::lock_guard lk(impl_->state->mu);
    return impl_->state->conns.size();
}

bool FakeWsServer::WaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
    auto& s = *impl_->state;
    // Counts the connections made so far, closed ones included, so to wait for a reconnect a test
    // asks for one more than before.
    return s.Wait(timeout, [&] { return s.conns.size() >= n; });
}

std::vector<WsHandshake> FakeWsServer::Handshakes() const {
    std::lock_guard lk(impl_->state->mu);
    return impl_->state->handshakes;
}

bool FakeWsServer::WaitHandshakes(std::size_t n, std::chrono::milliseconds timeout) {
    auto& s = *impl_->state;
    return s.Wait(timeout, [&] { return s.handshakes.size() >= n; });
}

bool FakeWsServer::DeflateNegotiated(std::size_t conn) const {
    return impl_->Read(
        conn, [](const WsConnRecord& c) { return c.deflate; }, false);
}

std::vector<WsFrame> FakeWsServer::Frames(std::size_t conn) const {
    return impl_->Read(
        conn, [](const WsConnRecord& c) { return c.frames; }, std::vector<WsFrame>{});
}

bool FakeWsServer::WaitFrames(std::size_t conn, std::size_t n, std::chrono::milliseconds timeout) {
    auto& s = *impl_->state;
    // An index that does not exist yet makes the call wait for the connection too, so
    // WaitConnections need not come first.
    return s.Wait(timeout, [&] { return conn < s.conns.size() && s.conns[conn].frames.size() >= n; });
}

bool FakeWsServer::Closed(std::size_t conn) const {
    return impl_->Read(
        conn, [](const WsConnRecord& c) { return c.closed; }, false);
}

bool FakeWsServer::WaitClosed(std::size_t conn, std::chrono::milliseconds timeout) {
    auto& s = *impl_->state;
    return s.Wait(timeout, [&] { return conn < s.conns.size() && s.conns[conn].closed; });
}

bool FakeWsServer::SendText(const std::string& text, int conn) { return impl_->Act(WsAction::text, text, 0, conn); }

bool FakeWsServer::SendBinary(const std::string& bytes, int conn) {
    return impl_->Act(WsAction::binary, bytes, 0, conn);
}

bool FakeWsServer::SendPing(const std::string& data, int conn) {
    // The limit is the protocol's for control frames. It is checked on the calling thread, so the
    // exception reaches the test and not the I/O loop.
    if (data.size() > websocket::ping_data::max_size_n) throw std::length_error("ping payload over 125 bytes");
    return impl_->Act(WsAction::ping, data, 0, conn);
}

bool FakeWsServer::SendClose(int code, const std::string& reason, int conn) {
    // A control frame carries at most 125 bytes and the code takes two of them, which leaves 123
    // for the reason.
    if (reason.size() > websocket::reason_string::max_size_n) throw std::length_error("close reason over 123 bytes");
    // The code travels as 16 bits. Within that range reserved codes pass too, so a test can send
    // them on purpose.
    if (code < 0 || code > 0xffff) throw std::invalid_argument("close code out of range");
    return impl_->Act(WsAction::close, reason, code, conn);
}

// Ends the TCP connection without a close frame, as a lost network would. False means that it was
// already over or that there is no such connection.
bool FakeWsServer::Drop(int conn) { return impl_->Act(WsAction::drop, {}, 0, conn); }

//------------------------------------------------------------------------------

struct FakeHttpServer::Impl {
    std::shared_ptr<HttpState> state = std::make_shared<HttpState>();
    std::unique_ptr<ssl::context> tls;
    std::optional<ServerCore> core;  // last, so that it ends first
};

FakeHttpServer::FakeHttpServer(bool tls, TlsFiles pki) : impl_(std::make_unique<Impl>()) {
    // `pki` is read only when TLS is on, so a plain server can be given empty paths.
    if (tls) impl_->tls = ServerTlsContext(pki);
    ssl::context* ctx = impl_->tls.get();
    auto state = impl_->state;
    impl_->core.emplace(state, [state, ctx](tcp::socket&& socket) -> std::shared_ptr<Connection> {
        if (ctx) {
            auto s = std::make_shared<HttpSession<ssl::stream<beast::tcp_stream>>>(state, std::move(socket), *ctx);
            s->run();
            return s;
        }
        auto s = std::make_shared<HttpSession<beast::tcp_stream>>(state, std::move(socket));
        s->run();
        return s;
    });
}

FakeHttpServer::~FakeHttpServer() = default;

int FakeHttpServer::port() const { return impl_->core->port(); }

std::string FakeHttpServer::BaseUrl() const {
    return std::string(impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port());
}

void FakeHttpServer::Route(const std::string& path, std::vector<HttpReply> replies) {
    // Refused here because on_read takes the entry at size() - 1, which an empty list does not
    // have.
    if (replies.empty()) throw std::invalid_argument("a route needs at least one reply");
    std::lock_guard lk(impl_->state->mu);
    // Replaces an earlier route or stall for the path and starts again at the first reply. It may
    // be called while clients are connected and applies from the next request.
    impl_->state->routes[path] = {std::move(replies), 0, false};
}

void FakeHttpServer::Stall(const std::string& path) {
    std::lock_guard lk(impl_->state->mu);
    // The empty reply list is never read, since on_read checks `stall` first. A later Route() lets
    // new connections be answered again, but one that has already stalled stays silent.
    impl_->state->routes[path] = {{}, 0, true};
}

std::vector<HttpExchange> FakeHttpServer::Requests() const {
    std::lock_guard lk(impl_->state->mu);
    return impl_->state->requests;
}

bool FakeHttpServer::WaitRequests(std::size_t n, std::chrono::milliseconds timeout) {
    auto& s = *impl_->state;
    // Counts requests on every path together, including those answered with 404 and those left
    // without an answer.
    return s.Wait(timeout, [&] { return s.requests.size() >= n; });
}

}  // namespace lokmar::test
