/*
 * Sends status text and watchdog keep-alives as datagrams to the Unix socket named in
 * NOTIFY_SOCKET, following the systemd notification protocol. Service() builds the shared notifier
 * from the environment on first use, and the constructor settles whether the socket name is usable
 * and how often a keep-alive is due. SetStatus and WatchdogKick both go out through Send, which
 * opens a socket for each message. A mutex guards the two status texts, while the time of the last
 * kick is an atomic, so a kick takes no lock.
 */
#include "base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace lokmar::svc {
namespace {

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A positive decimal number, or nothing.
bool ParseUnsigned(const char* text, std::uint64_t& out) {
    if (!text || !*text) return false;
    out = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Tested before the multiplication, so ten times `out` plus a digit of up to 9 cannot
        // wrap.
        if (out > (UINT64_MAX - 9) / 10) return false;
        out = out * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return out > 0;
}

// A line feed would end the STATUS= assignment and start another one, so control characters become
// blanks.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_name, std::chrono::microseconds watchdog)
    : socket_name_(std::move(socket_name)),
      period_(std::chrono::duration_cast<std::chrono::milliseconds>(watchdog / 2)) {
    // Only a path or an abstract name can be reached; anything else (an empty or unknown form) is off.
    if (!socket_name_.empty() && socket_name_[0] != '/' && socket_name_[0] != '@') socket_name_.clear();
    // Leaves one byte of sun_path for the terminator that a path name needs.
    if (socket_name_.size() > sizeof(sockaddr_un::sun_path) - 1) socket_name_.clear();
    if (socket_name_.empty() || period_.count() < 1) period_ = std::chrono::milliseconds(0);
}

ServiceNotifier ServiceNotifier::FromEnvironment() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    std::uint64_t usec = 0;
    // A failed parse can leave digits behind ("12x" leaves 12), hence the reset.
    if (!ParseUnsigned(std::getenv("WATCHDOG_USEC"), usec)) usec = 0;
    std::uint64_t pid = 0;
    // A WATCHDOG_PID naming another process means the watchdog setting was inherited and is not
    // meant for this one.
    if (ParseUnsigned(std::getenv("WATCHDOG_PID"), pid) && pid != static_cast<std::uint64_t>(::getpid())) usec = 0;
    // A week is far beyond any sensible interval and keeps the arithmetic small.
    if (usec > 7ull * 24 * 3600 * 1000000) usec = 0;
    return ServiceNotifier(socket ? socket : "", std::chrono::microseconds(usec));
}

Error ServiceNotifier::Send(const std::string& state) const {
    if (!Enabled()) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_name_.data(), socket_name_.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size());
    if (socket_name_[0] == '@') {
        addr.sun_path[0] = '\0';  // abstract: the name is exactly its bytes, no terminator
    } else {
        // A path's length includes its terminating zero, already there from the zeroed `addr`.
        len += 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("notify socket: ") + std::strerror(errno);
    std::string err;
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len);
    if (sent < 0) {
        err = std::string("notify ") + socket_name_ + ": " + std::strerror(errno);
    } else if (static_cast<std::size_t>(sent) != state.size()) {
        err = "notify " + socket_name_ + ": short send";
    }
    ::close(fd);
    return err;
}

void ServiceNotifier::SetStatus(Part part, const std::string& text, const std::string& extra) {
    std::string message;
    {
        std::lock_guard l(mu_);
        (part == Part::Broker ? broker_status_ : cloud_status_) = OneLine(text);
        message = extra.empty() ? "" : extra + "\n";
        message += "STATUS=" + (broker_status_.empty() || cloud_status_.empty()
                                    ? broker_status_ + cloud_status_
                                    : broker_status_ + "; " + cloud_status_);
        // Sent under the lock, so that the manager sees the lines in the order they were made.
        Send(message);
    }
    if (status_feeds_watchdog_) WatchdogKick();
}

std::string ServiceNotifier::StatusLine() const {
    std::lock_guard l(mu_);
    if (broker_status_.empty() || cloud_status_.empty()) return broker_status_ + cloud_status_;
    return broker_status_ + "; " + cloud_status_;
}

void ServiceNotifier::WatchdogKick() {
    if (period_.count() == 0) return;
    const std::int64_t now = NowMs();
    std::int64_t last = last_kick_ms_.load();
    // With a watchdog of 30 s, period_ is 15000 ms, so kicks less than 7500 ms after the last one
    // are dropped. A negative `last` never holds a kick back.
    if (last >= 0 && now - last < period_.count() / 2) return;
    // Of several threads that read the same `last`, one wins the exchange and sends.
    if (!last_kick_ms_.compare_exchange_strong(last, now)) return;  // another thread just sent it
    Send("WATCHDOG=1");
}

ServiceNotifier& Service() {
    static ServiceNotifier notifier = ServiceNotifier::FromEnvironment();
    return notifier;
}

}  // namespace lokmar::svc
