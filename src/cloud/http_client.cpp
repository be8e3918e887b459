#include "cloud/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "cloud/header_check.h"
#include "cloud/socket.h"

namespace lokmar::cloud {
namespace {

void InitCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The key and the shard URL are short: a longer answer is a fault, not something to hold.
constexpr std::size_t kMaxBody = 64 * 1024;

struct Body {
    std::string text;
    bool too_long = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<Body*>(out);
    if (body->text.size() + size * count > kMaxBody) {
        body->too_long = true;
        return 0;  // ends the transfer with an error
    }
    body->text.append(data, size * count);
    return size * count;
}

}  // namespace

HttpResult HttpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                   const HttpTimeouts& timeouts) {
    InitCurl();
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
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = "cannot create an HTTP client";
        return result;
    }
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        // "Name;" is curl's way to send a header whose value is empty.
        const std::string line = CanonicalHeaderKey(name) + (value.empty() ? ";" : ": " + value);
        list = curl_slist_append(list, line.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
    Body body;
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // The standard OpenSSL variable names the trusted authorities when it is set.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (rc != CURLE_OK) {
        result.error = body.too_long ? "answer body over " + std::to_string(kMaxBody) + " bytes"
                       : error_buffer[0]  ? error_buffer
                                          : curl_easy_strerror(rc);
        result.body_error = result.status != 0;
    } else {
        result.body = std::move(body.text);
    }
    return result;
}

std::string QueryEscape(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : value) {
        if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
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
