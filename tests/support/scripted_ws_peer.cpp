/*
 * Plays a WebSocket server from a script over loopback sockets, with one accepting thread and one
 * thread per connection. Accept gives each connection an index, and Serve takes it from the
 * upgrade answer, through a flood on the first connection if one is scripted, to recording what
 * the client sends. These threads write their shared state under mu_ and notify cv_, on which the
 * waiting methods sleep. Destruction shuts the sockets down first, so that blocked threads wake
 * and can be joined.
 */
#include "scripted_ws_peer.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "test_support.h"

namespace lokmar::test {
namespace {

// A SHA-1 digest is 20 bytes and its base64 text 28 characters, so out holds that and the closing
// NUL, which n does not count.
std::string AcceptKey(const std::string& key) {
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
    unsigned char out[64] = {};
    const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Header names may come in any case, so the name is sought in a lower-cased copy. The value is cut
// from the original, because base64 is case-sensitive; both have the same length, so offsets
// agree.
std::string KeyOf(const std::string& request) {
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = "sec-websocket-key:";
    const auto at = lower.find(name);
    if (at == std::string::npos) return "";
    const auto start = request.find_first_not_of(' ', at + name.size());
    return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

ScriptedWsPeer::ScriptedWsPeer(Script script) : script_(std::move(script)) {
    listen_fd_ = BindLoopback(&port_);
    ::listen(listen_fd_, 64);
    acceptor_ = std::thread([this] { Accept(); });
}

ScriptedWsPeer::~ScriptedWsPeer() {
    {
        std::lock_guard l(mu_);
        // Accept registers connections under the same lock: a connection is either in fds_ by now
        // and shut down here, or Accept sees stop_ and closes it.
        stop_ = true;
        for (int fd : fds_)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends an accept still waiting
    // The acceptor is joined first, as it adds to conns_ until it ends. mu_ must be free here,
    // because Serve takes it to finish.
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(listen_fd_);
}

// 300 bytes with opcode 1 give 0x81, 126, 1, 44 and then the payload, since 300 is 256 + 44.
std::string ScriptedWsPeer::Frame(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(n);
    } else if (n < 65536) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xff);
    }
    return frame + payload;
}

std::string ScriptedWsPeer::Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

std::size_t ScriptedWsPeer::Accepted() const {
    std::lock_guard l(mu_);
    return fds_.size();
}

std::size_t ScriptedWsPeer::OpenNow() const {
    std::lock_guard l(mu_);
    return open_;
}

bool ScriptedWsPeer::WaitAccepted(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return fds_.size() >= n; });
}

bool ScriptedWsPeer::WaitOpen(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return open_ == n; });
}

std::string ScriptedWsPeer::Received(std::size_t conn) const {
    std::lock_guard l(mu_);
    return conn < received_.size() ? received_[conn] : "";
}

std::size_t ScriptedWsPeer::Flooded(std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [this] { return flood_over_; })) return SIZE_MAX;
    return flooded_;
}

void ScriptedWsPeer::Accept() {
    for (;;) {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard l(mu_);
        if (stop_) {
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        received_.emplace_back();
        ++open_;
        cv_.notify_all();
        conns_.emplace_back([this, conn = fds_.size() - 1, fd] { Serve(conn, fd); });
    }
}

void ScriptedWsPeer::Serve(std::size_t conn, int fd) {
    std::string head;
    if (ReadHttpHead(fd, &head)) {
        // The client's first bytes may arrive together with its request; they are recorded before
        // the first recv below.
        std::string rest = head.substr(head.find("\r\n\r\n") + 4);
        const std::string answer = !script_.answer.empty()
                                       ? script_.answer
                                       : "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Accept: " + AcceptKey(KeyOf(head)) + "\r\n\r\n" + script_.after;
        bool ok = WriteAll(fd, answer);
        if (ok && conn == 0 && !script_.flood_unit.empty()) Flood(fd);
        char buf[4096];
        for (;;) {
            {
                std::lock_guard l(mu_);
                auto& got = received_[conn];
                // With 65,000 bytes kept, 536 of a 4,096-byte read still fit. Reading goes on past
                // the limit, so the client is not held up.
                if (got.size() < 65536) got += rest.substr(0, 65536 - got.size());
                cv_.notify_all();
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            rest.assign(buf, static_cast<std::size_t>(n));
        }
    }
    std::lock_guard l(mu_);
    ::close(fd);
    // Marked under the same lock as the close, so that the destructor cannot shut down a
    // descriptor number the system has given out again.
    fds_[conn] = -1;
    --open_;
    cv_.notify_all();
}

void ScriptedWsPeer::Flood(int fd) {
    // A small send buffer keeps what the kernel holds for the client close to what it read.
    const int small = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Built from whole units: a 1,000-byte unit makes a piece of 17,000 bytes. A piece that fails
    // part way is not counted in sent.
    std::string piece;
    while (piece.size() < 16384) piece += script_.flood_unit;
    std::size_t sent = 0;
    while (sent < kFloodCap && WriteAll(fd, piece)) sent += piece.size();
    std::lock_guard l(mu_);
    flooded_ = sent;
    flood_over_ = true;
    cv_.notify_all();
}

}  // namespace lokmar::test
