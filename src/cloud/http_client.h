#pragma once
// Plain HTTP GET requests to the cloud service.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "util/result.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace lokmar::cloud {

// An answer that began: its status, and its body or why the body could not be read. A request that
// could not be sent, or whose answer's head could not be read, fails as a whole instead.
struct HttpAnswer {
    long status = 0;
    Result<std::string> body;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds total{60000};
};

using HttpDone = std::function<void(Result<HttpAnswer>)>;

// Starts one GET on `loop`, whose outcome goes to `done` there, never from within this call. http
// or https only: for https the certificate is verified with `tls` (the system's trust store, or
// SSL_CERT_FILE, when none is given) and for the URL's host, with SNI. No proxy. `connect` bounds
// name lookup, connect and TLS handshake, `total` the whole request; either ends it with an error.
// The body is read to its end, at most 64 KiB, plain or chunked; the head may take at most 8 KiB
// and each chunk-size line (extensions included) 1 KiB, so that an answer that never ends a line
// fails instead of growing the read buffer. A loop that stops first never calls `done`.
void HttpGet(boost::asio::io_context& loop, std::shared_ptr<boost::asio::ssl::context> tls, const std::string& url,
             const std::map<std::string, std::string>& headers, const HttpTimeouts& timeouts, HttpDone done);

// Percent-encodes everything but the unreserved characters, for a value put into a query.
std::string QueryEscape(const std::string& value);

}  // namespace lokmar::cloud
