#pragma once
// Stands in for the service manager's notification socket: a datagram socket bound to a path or,
// for a name starting with '@', to an abstract name.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

namespace lokmar::test {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        else
            len += 1;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << name << ": " << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    const std::string& name() const { return name_; }

    // The next datagram, or nothing within the deadline.
    std::optional<std::string> Receive(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // Reads datagrams until one contains `needle`; returns it, or nothing by the deadline. Every
    // datagram read on the way is appended to *seen when given.
    std::optional<std::string> ReceiveContaining(const std::string& needle, std::chrono::milliseconds deadline,
                                                 std::string* seen = nullptr) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto got = Receive(left);
            if (!got) return std::nullopt;
            if (seen) *seen += *got + "\n--\n";
            if (got->find(needle) != std::string::npos) return got;
        }
    }

private:
    std::string name_;
    int fd_;
};

}  // namespace lokmar::test
