#include "cloud/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <optional>

#include "cloud/header_check.h"
#include "cloud/socket.h"
#include "cloud/tls_client.h"
#include "util/name_lookup.h"
#include "util/url.h"

namespace lokmar::cloud {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// The key and the shard URL are short: a longer answer is a fault, not something to hold. The head
// and each chunk-size line (with its extensions) are bounded too, since both wait whole in the read
// buffer until they end.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;
// What one read asks for once the head is in: body bytes go on into the body at once.
constexpr std::size_t kReadPiece = 16 * 1024;

bool IsTls(const Url& url) { return url.scheme == "https"; }

// One request on the owner's loop, from name lookup to the answer's end. Every step is
// asynchronous, so that the two deadlines can end it: each deadline ends the request at once (the
// socket closed, the outcome told), and every step opens with its check that the request is still
// under way, so that a completion already queued, or a lookup that ends late, takes no further step.
class Request : public std::enable_shared_from_this<Request> {
public:
    Request(net::io_context& ioc, std::shared_ptr<ssl::context> tls, Url target, const HttpTimeouts& timeouts,
            HttpDone done)
        : tls_ctx_(std::move(tls)),
          target_(std::move(target)),
          done_(std::move(done)),
          ioc_(ioc),
          total_timer_(ioc),
          connect_timer_(ioc),
          tcp_(ioc) {
        if (IsTls(target_)) tls_stream_.emplace(ioc, *tls_ctx_);
        total_timer_.expires_after(timeouts.total);
        connect_timer_.expires_after(timeouts.connect);
    }

    // Builds the request: empty, or why it cannot be sent. The protocol layer throws for what it
    // cannot hold (a header value of 64 KiB or more); that fails this request only.
    [[nodiscard]] Error Prepare(const std::map<std::string, std::string>& headers) {
        try {
            req_ = {http::verb::get, target_.target, 11};
            req_.set(http::field::host, target_.HostHeader());
            for (const auto& [name, value] : headers) {
                const std::string key = CanonicalHeaderKey(name);
                if (key == "Host")
                    req_.set(http::field::host, value);
                else
                    req_.insert(key, value);
            }
        } catch (const std::exception& e) {
            return std::string("request: ") + e.what();
        }
        return "";
    }

    // Both deadlines run from before the name lookup. A request that cannot be built is told from
    // the loop, like every outcome.
    void Run(const std::map<std::string, std::string>& headers) {
        if (Error why = Prepare(headers); !why.empty()) {
            net::post(ioc_, [self = shared_from_this(), why = std::move(why)] {
                self->Deliver(Result<HttpAnswer>::Fail(why));
            });
            return;
        }
        total_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->Expire("timed out");
        });
        connect_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // Queued before the connection was made: no longer this deadline's to end.
            if (!ec && !self->connected_) self->Expire("connect timed out");
        });
        Resolve();
    }

private:
    // The name lookup, on the loop: ended at once with the request, with no thread to wait for. The
    // parser has checked the port.
    void Resolve() {
        lookup_ = StartLookup(ioc_, target_.host, static_cast<std::uint16_t>(std::stoi(target_.port)),
                              [weak = weak_from_this()](Result<Endpoints> r) {
                                  if (auto self = weak.lock()) self->on_resolve(std::move(r));
                              });
    }

    void on_resolve(Result<Endpoints> endpoints) {
        lookup_.reset();
        if (!done_) return;
        if (!endpoints) return Deliver(Result<HttpAnswer>::Fail(expired_ ? std::string(expired_) : "resolve: " + endpoints.error()));
        net::async_connect(Tcp(), *endpoints, beast::bind_front_handler(&Request::on_connect, shared_from_this()));
    }

    void on_connect(beast::error_code ec, const tcp::endpoint&) {
        if (!done_) return;
        if (ec) return fail(ec, "connect");
        if (!tls_stream_) return Send();
        // SNI, and the name (or address) the certificate must be for.
        if (!PreparePeerCheck(tls_stream_->native_handle(), target_.host)) return fail(net::error::invalid_argument, "tls setup");
        tls_stream_->async_handshake(ssl::stream_base::client, beast::bind_front_handler(&Request::on_tls_handshake, shared_from_this()));
    }

    void on_tls_handshake(beast::error_code ec) {
        if (!done_) return;
        if (ec) return fail(ec, "tls handshake");
        Send();
    }

    void Send() {
        connected_ = true;
        connect_timer_.cancel();
        WithStream([&](auto& stream) { http::async_write(stream, req_, beast::bind_front_handler(&Request::on_write, shared_from_this())); });
    }

    void on_write(beast::error_code ec, std::size_t) {
        if (!done_) return;
        if (ec) return fail(ec, "send");
        parser_.body_limit(kMaxBody);
        parser_.header_limit(kMaxHead);
        // Counts the size's digits and the extensions; a size padded with zeros is caught instead by
        // the bound on what waits unparsed.
        chunk_check_ = [this](std::uint64_t size, beast::string_view ext, beast::error_code& e) {
            std::size_t digits = 1;
            for (; size >= 16; size /= 16) ++digits;
            if (digits + ext.size() <= kMaxChunkLine) return;
            line_too_long_ = true;
            e = http::error::bad_chunk;
        };
        parser_.on_chunk_header(chunk_check_);
        parser_.eager(false);
        ReadMore();
    }

    // Parses what was read, then reads on until the head, and then the whole answer, is parsed.
    // What waits unparsed in the buffer stays bounded: the head, status line included, by
    // kMaxHead; after it, body bytes go straight into the body and only a chunk-size line or the
    // trailer not yet whole waits, bounded by kMaxChunkLine plus the line ends around it (the
    // previous chunk's CRLF and a lone CR).
    void ReadMore() {
        beast::error_code ec;
        for (;;) {
            if (!parser_.is_header_done()) {
                if (buffer_.size() > 0) {
                    const std::size_t taken = parser_.put(buffer_.data(), ec);
                    buffer_.consume(taken);
                    head_taken_ += taken;
                    if (ec && ec != http::error::need_more) return Finish(ec);
                    ec = {};
                }
                if (!parser_.is_header_done()) break;
                // The parser here lets a declared length past its limit through, so that is checked
                // before any of the body is read.
                if (parser_.content_length() && *parser_.content_length() > kMaxBody) return Finish(http::error::body_limit);
                parser_.eager(true);
            }
            if (parser_.is_done()) return Finish({});
            if (buffer_.size() == 0) break;
            const std::size_t taken = parser_.put(buffer_.data(), ec);
            buffer_.consume(taken);
            if (ec && ec != http::error::need_more) return Finish(ec);
            if (parser_.is_done()) return Finish({});
            if (ec == http::error::need_more || taken == 0) break;
        }
        std::size_t room = kReadPiece;
        if (!parser_.is_header_done()) {
            if (head_taken_ + buffer_.size() >= kMaxHead) return Finish(http::error::header_limit);
            room = kMaxHead - head_taken_ - buffer_.size();
        } else if (buffer_.size() > kMaxChunkLine + 3) {
            line_too_long_ = true;
            return Finish(http::error::bad_chunk);
        }
        WithStream([&](auto& stream) {
            stream.async_read_some(buffer_.prepare(room), beast::bind_front_handler(&Request::on_read, shared_from_this()));
        });
    }

    void on_read(beast::error_code ec, std::size_t n) {
        if (!done_) return;
        buffer_.commit(n);
        if (ec == net::error::eof) {
            // The end of the stream completes an answer without a length and cuts short any other.
            if (!parser_.got_some()) return Finish(http::error::end_of_stream);
            ec = {};
            if (buffer_.size() > 0) {
                // What came with the end is parsed first.
                const std::size_t taken = parser_.put(buffer_.data(), ec);
                buffer_.consume(taken);
                if (ec && ec != http::error::need_more) return Finish(ec);
                ec = {};
            }
            parser_.put_eof(ec);
            return Finish(ec ? ec : parser_.is_done() ? beast::error_code{} : beast::error_code(http::error::partial_message));
        }
        if (ec) return Finish(ec);
        ReadMore();
    }

    void Finish(beast::error_code ec) {
        // The status line is parsed before the headers end: it counts as known only with them.
        const bool began = parser_.is_header_done() || ec == http::error::body_limit;
        if (!ec) return Deliver(HttpAnswer{static_cast<long>(parser_.get().result_int()), std::move(parser_.get().body())});
        std::string why = Why(ec, "read");
        if (!expired_ && ec == http::error::body_limit) why = "answer body over " + std::to_string(kMaxBody) + " bytes";
        if (!expired_ && line_too_long_) why = "answer chunk line over " + std::to_string(kMaxChunkLine) + " bytes";
        if (!began) return Deliver(Result<HttpAnswer>::Fail(std::move(why)));
        Deliver(HttpAnswer{static_cast<long>(parser_.get().result_int()), Result<std::string>::Fail(std::move(why))});
    }

    void fail(beast::error_code ec, const char* stage) { Deliver(Result<HttpAnswer>::Fail(Why(ec, stage))); }

    void Deliver(Result<HttpAnswer> result) {
        if (!done_) return;
        Close();
        total_timer_.cancel();
        connect_timer_.cancel();
        std::exchange(done_, nullptr)(std::move(result));
    }

    tcp::socket& Tcp() { return tls_stream_ ? tls_stream_->next_layer() : tcp_; }

    template <class F>
    void WithStream(F&& f) {
        if (tls_stream_)
            f(*tls_stream_);
        else
            f(tcp_);
    }

    // Ends the request now, whatever step is under way (a lookup included): an answer whose head
    // came fails in its body, any other request as a whole.
    void Expire(const char* why) {
        if (expired_ || !done_) return;
        expired_ = why;
        Finish(beast::error::timeout);
    }

    void Close() {
        beast::error_code ignored;
        if (auto lookup = std::exchange(lookup_, nullptr)) lookup->Cancel();
        Tcp().close(ignored);
    }

    std::string Why(beast::error_code ec, const char* stage) const {
        return expired_ ? expired_ : std::string(stage) + ": " + ec.message();
    }

    std::shared_ptr<ssl::context> tls_ctx_;
    const Url target_;
    HttpDone done_;
    net::io_context& ioc_;
    std::shared_ptr<NameLookup> lookup_;  // while the name is looked up
    net::steady_timer total_timer_;
    net::steady_timer connect_timer_;
    std::optional<beast::ssl_stream<tcp::socket>> tls_stream_;
    tcp::socket tcp_;
    http::request<http::empty_body> req_;
    // Held for the parser, which keeps a reference to it.
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_check_;
    http::response_parser<http::string_body> parser_;
    beast::flat_buffer buffer_;
    std::size_t head_taken_ = 0;  // the parser takes the status line before the rest of the head
    bool line_too_long_ = false;
    bool connected_ = false;  // connected (and TLS set up): the connect deadline is over
    const char* expired_ = nullptr;  // why a deadline ended the request
};

}  // namespace

void HttpGet(net::io_context& loop, std::shared_ptr<ssl::context> tls, const std::string& url,
             const std::map<std::string, std::string>& headers, const HttpTimeouts& timeouts, HttpDone done) {
    // Refusals, too, are told from the loop, never from within this call.
    auto refuse = [&](std::string why) {
        net::post(loop, [done = std::move(done), why = std::move(why)]() mutable { done(Result<HttpAnswer>::Fail(why)); });
    };
    // A line break in the URL or a header would let its author add lines to the request.
    if (HoldsLineBreakOrNul(url)) return refuse("URL holds CR, LF or NUL; not sent");
    for (const auto& [name, value] : headers) {
        if (HoldsLineBreakOrNul(name)) return refuse("a header name holds CR, LF or NUL; not sent");
        // The value may be a secret: never quoted.
        if (HoldsLineBreakOrNul(value)) return refuse("header " + CanonicalHeaderKey(name) + " holds CR, LF or NUL; not sent");
    }
    Url target;
    if (std::string why = ParseUrl(url, {{"http", "80"}, {"https", "443"}}, target); !why.empty()) return refuse(std::move(why));
    if (IsTls(target) && !tls) {
        tls = std::make_shared<ssl::context>(ssl::context::tls_client);
        TrustSystemStore(*tls);
    }
    std::make_shared<Request>(loop, std::move(tls), std::move(target), timeouts, std::move(done))->Run(headers);
}

std::string QueryEscape(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : value) {
        const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                                ch == '-' || ch == '_' || ch == '.' || ch == '~';
        if (unreserved) {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

}  // namespace lokmar::cloud
