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

struct Target {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string path;  // with its query, without a fragment
};

// Why the URL cannot be requested; empty when `out` is filled.
std::string ParseHttpUrl(const std::string& url, Target& out) {
    // The scheme's case does not matter.
    const auto colon_slashes = url.find("://");
    std::string scheme = url.substr(0, colon_slashes);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon_slashes == std::string::npos || (scheme != "http" && scheme != "https"))
        return "unsupported URL scheme (http or https only)";
    out.tls = scheme == "https";
    const std::string rest = url.substr(colon_slashes + 3);
    const auto path_at = rest.find_first_of("/?#");
    const std::string authority = rest.substr(0, path_at);
    out.path = path_at == std::string::npos ? "/" : rest.substr(path_at);
    if (const auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
    if (out.path.empty() || out.path[0] == '?') out.path = "/" + out.path;
    // Credentials in the URL are not something this client sends.
    if (authority.find('@') != std::string::npos) return "URL with user information not supported";
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return "malformed URL host";
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return "malformed URL host";
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        out.host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        out.host = authority;
    }
    if (out.host.empty()) return "URL without a host";
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        (!port.empty() && (std::stoul(port) == 0 || std::stoul(port) > 65535)))
        return "malformed URL port";
    const std::string default_port = out.tls ? "443" : "80";
    out.port = port.empty() ? default_port : port;
    // The default port is left out of Host, as servers expect.
    const std::string bracketed = authority[0] == '[' ? "[" + out.host + "]" : out.host;
    out.host_header = out.port == default_port ? bracketed : bracketed + ":" + out.port;
    return "";
}

// Runs one request on an io_context of its own. Every step is asynchronous so that the two
// deadlines can end it: each deadline closes the socket, which ends whatever step is waiting.
class Request {
public:
    Request(const Target& target, const HttpTimeouts& timeouts) : target_(target), timeouts_(timeouts) {}

    HttpResult Run(const std::map<std::string, std::string>& headers) {
        HttpResult result;
        if (target_.tls) {
            tls_ctx_.emplace(ssl::context::tls_client);
            TrustSystemStore(*tls_ctx_);
            tls_stream_.emplace(ioc_, *tls_ctx_);
        }
        total_timer_.expires_after(timeouts_.total);
        total_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) Expire("timed out");
        });
        connect_timer_.expires_after(timeouts_.connect);
        connect_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) Expire("connect timed out");
        });

        beast::error_code ec;
        tcp::resolver::results_type endpoints;
        Wait([&](auto done) {
            resolver_.async_resolve(target_.host, target_.port, [&, done](beast::error_code e, tcp::resolver::results_type r) {
                ec = e;
                endpoints = std::move(r);
                done();
            });
        });
        if (ec) return Failed(result, ec, "resolve");
        Wait([&](auto done) {
            net::async_connect(Tcp(), endpoints, [&, done](beast::error_code e, const tcp::endpoint&) {
                ec = e;
                done();
            });
        });
        if (ec) return Failed(result, ec, "connect");
        if (tls_stream_) {
            if (!PreparePeerCheck(tls_stream_->native_handle(), target_.host))
                return Failed(result, net::error::invalid_argument, "tls setup");
            Wait([&](auto done) {
                tls_stream_->async_handshake(ssl::stream_base::client, [&, done](beast::error_code e) {
                    ec = e;
                    done();
                });
            });
            if (ec) return Failed(result, ec, "tls handshake");
        }
        connect_timer_.cancel();
        if (expired_) return Failed(result, ec, "");

        http::request<http::empty_body> req{http::verb::get, target_.path, 11};
        req.set(http::field::host, target_.host_header);
        for (const auto& [name, value] : headers) {
            const std::string key = CanonicalHeaderKey(name);
            if (key == "Host")
                req.set(http::field::host, value);
            else
                req.insert(key, value);
        }
        Wait([&](auto done) {
            WithStream([&](auto& stream) {
                http::async_write(stream, req, [&, done](beast::error_code e, std::size_t) {
                    ec = e;
                    done();
                });
            });
        });
        if (ec) return Failed(result, ec, "send");

        http::response_parser<http::string_body> parser;
        parser.body_limit(kMaxBody);
        parser.header_limit(kMaxHead);
        bool line_too_long = false;
        // Counts the size's digits and the extensions; a size padded with zeros is caught instead by
        // the bound on what waits unparsed.
        auto on_chunk_header = [&line_too_long](std::uint64_t size, beast::string_view ext, beast::error_code& e) {
            std::size_t digits = 1;
            for (; size >= 16; size /= 16) ++digits;
            if (digits + ext.size() <= kMaxChunkLine) return;
            line_too_long = true;
            e = http::error::bad_chunk;
        };
        parser.on_chunk_header(on_chunk_header);
        beast::flat_buffer buffer;
        ec = ReadAnswer(parser, buffer, false, line_too_long);
        // The parser here lets a declared length past its limit through, so that is checked
        // before any of the body is read.
        if (!ec && parser.content_length() && *parser.content_length() > kMaxBody) ec = http::error::body_limit;
        if (!ec) ec = ReadAnswer(parser, buffer, true, line_too_long);
        // The status line is parsed before the headers end: it counts as known only with them.
        if (parser.is_header_done() || ec == http::error::body_limit) result.status = parser.get().result_int();
        if (ec) {
            Failed(result, ec, "read");
            if (!expired_ && ec == http::error::body_limit) result.error = "answer body over " + std::to_string(kMaxBody) + " bytes";
            if (!expired_ && line_too_long) result.error = "answer chunk line over " + std::to_string(kMaxChunkLine) + " bytes";
            result.body_error = result.status != 0;
            return result;
        }
        result.body = std::move(parser.get().body());
        return result;
    }

    ~Request() { Close(); }

private:
    tcp::socket& Tcp() { return tls_stream_ ? tls_stream_->next_layer() : tcp_; }

    // Reads until the head, or with `whole` the whole answer, is parsed. What waits unparsed in
    // `buffer` stays bounded: the head, status line included, by kMaxHead; after it, body bytes go
    // straight into the body and only a chunk-size line or the trailer not yet whole waits, bounded
    // by kMaxChunkLine plus the line ends around it (the previous chunk's CRLF and a lone CR).
    template <class Parser>
    beast::error_code ReadAnswer(Parser& parser, beast::flat_buffer& buffer, bool whole, bool& line_too_long) {
        parser.eager(whole);
        const auto finished = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
        beast::error_code ec;
        std::size_t head_taken = 0;  // the parser takes the status line before the rest of the head
        for (;;) {
            if (finished()) return {};
            if (buffer.size() > 0) {
                const bool in_head = !parser.is_header_done();
                const std::size_t taken = parser.put(buffer.data(), ec);
                buffer.consume(taken);
                if (in_head) head_taken += taken;
                if (ec && ec != http::error::need_more) return ec;
                if (finished()) return {};
            }
            std::size_t room = kReadPiece;
            if (!parser.is_header_done()) {
                if (head_taken + buffer.size() >= kMaxHead) return http::error::header_limit;
                room = kMaxHead - head_taken - buffer.size();
            } else if (buffer.size() > kMaxChunkLine + 3) {
                line_too_long = true;
                return http::error::bad_chunk;
            }
            std::size_t got = 0;
            Wait([&](auto done) {
                WithStream([&](auto& stream) {
                    stream.async_read_some(buffer.prepare(room), [&, done](beast::error_code e, std::size_t n) {
                        ec = e;
                        got = n;
                        done();
                    });
                });
            });
            buffer.commit(got);
            if (ec == net::error::eof) {
                // The end of the stream completes an answer without a length and cuts short any other.
                if (!parser.got_some()) return http::error::end_of_stream;
                parser.put_eof(ec);
            }
            if (ec) return ec;
        }
    }

    template <class F>
    void WithStream(F&& f) {
        if (tls_stream_)
            f(*tls_stream_);
        else
            f(tcp_);
    }

    // Starts one step and runs the context until that step has finished; timers that come due in
    // the meantime run too.
    template <class Start>
    void Wait(Start&& start) {
        bool finished = false;
        start([&finished] { finished = true; });
        while (!finished && ioc_.run_one()) {
        }
    }

    void Expire(const char* why) {
        if (expired_) return;
        expired_ = why;
        Close();
    }

    void Close() {
        beast::error_code ignored;
        resolver_.cancel();
        Tcp().close(ignored);
    }

    HttpResult& Failed(HttpResult& result, beast::error_code ec, const char* stage) {
        result.error = expired_ ? expired_ : std::string(stage) + ": " + ec.message();
        return result;
    }

    const Target& target_;
    const HttpTimeouts& timeouts_;
    net::io_context ioc_{1};
    tcp::resolver resolver_{ioc_};
    net::steady_timer total_timer_{ioc_};
    net::steady_timer connect_timer_{ioc_};
    std::optional<ssl::context> tls_ctx_;
    std::optional<beast::ssl_stream<tcp::socket>> tls_stream_;
    tcp::socket tcp_{ioc_};
    const char* expired_ = nullptr;  // why a deadline ended the request
};

}  // namespace

HttpResult HttpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                   const HttpTimeouts& timeouts) {
    HttpResult result;
    // A line break in the URL or a header would let its author add lines to the request.
    if (HoldsLineBreakOrNul(url)) {
        result.error = "URL holds CR, LF or NUL; not sent";
        return result;
    }
    for (const auto& [name, value] : headers) {
        if (HoldsLineBreakOrNul(name)) {
            result.error = "a header name holds CR, LF or NUL; not sent";
            return result;
        }
        // The value may be a secret: never quoted.
        if (HoldsLineBreakOrNul(value)) {
            result.error = "header " + CanonicalHeaderKey(name) + " holds CR, LF or NUL; not sent";
            return result;
        }
    }
    Target target;
    if (std::string why = ParseHttpUrl(url, target); !why.empty()) {
        result.error = std::move(why);
        return result;
    }
    return Request(target, timeouts).Run(headers);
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
