#pragma once
// Plain HTTP GET requests to the cloud service.
#include <chrono>
#include <map>
#include <string>

namespace lokmar::cloud {

struct HttpResult {
    std::string error;  // the request could not be sent or its answer not read; empty otherwise
    bool body_error = false;  // the answer began (status known) but its body could not be read
    long status = 0;
    std::string body;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds total{60000};
};

// One GET with a client of its own: certificates verified against the system's trust store, the
// proxy taken from the environment, the body read to its end.
HttpResult HttpGet(const std::string& url, const std::map<std::string, std::string>& headers,
                   const HttpTimeouts& timeouts = HttpTimeouts());

// Percent-encodes everything but the unreserved characters, for a value put into a query.
std::string QueryEscape(const std::string& value);

}  // namespace lokmar::cloud
