#pragma once
// Host name lookups on the loop. The system's getaddrinfo blocks, so a resolver built on it runs on
// a thread of its own that a stop has to join, and a name server that never answers then holds the
// stop for half a minute. Here the resolver's sockets are watched by the loop and its time-outs run
// on a loop timer: a lookup is ended at once by cancelling it, and nothing waits for it.
//
// Contract:
//  1. `done` runs exactly once, on the loop's thread and never inside StartLookup, unless the
//     lookup is cancelled (Cancel) or its handle destroyed first; after either it never runs.
//  2. Cancel and the handle's destructor stop the lookup at once: they close its sockets and timer
//     and wait for nothing. Once done has run or the lookup was cancelled, the handle holds nothing
//     of the loop's and may outlive it; a lookup still under way must be cancelled or dropped
//     before its loop is destroyed, as any Asio object.
//  3. A numeric host (an IPv4 or IPv6 literal, without brackets) sends no query.
//  4. Names are read from /etc/hosts before any name server is asked; the name servers and their
//     options are /etc/resolv.conf's, read again for every lookup.
//  5. An error names the host and says what failed ("lookup example.invalid: Domain name not
//     found"), nothing else.
//  6. Start, cancel and drop lookups on the loop's thread (or before the loop runs).
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace boost::asio {
class io_context;
}

namespace lokmar {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// What a lookup may be told instead of the system's settings (tests point it at their own server).
struct LookupOptions {
    // Name servers to ask instead of /etc/resolv.conf's, "address[:port]" separated by commas
    // (an IPv6 address in brackets when a port follows); empty: the system's.
    std::string servers;
    // Time-out of each try and number of tries per server; zero: the system's.
    std::chrono::milliseconds timeout{0};
    int tries = 0;
};

class NameLookup {
public:
    virtual ~NameLookup() = default;
    // Ends the lookup now; `done` will not run. Harmless after done ran, and more than once.
    virtual void Cancel() = 0;
};

// Looks up `host`'s addresses and hands them, each with `port`, to `done` (IPv6 and IPv4, in the
// resolver's order of preference), or why there are none.
std::shared_ptr<NameLookup> StartLookup(boost::asio::io_context& loop, const std::string& host, std::uint16_t port,
                                        std::function<void(Result<Endpoints>)> done,
                                        const LookupOptions& options = {});

}  // namespace lokmar
