#pragma once
// A WebSocket server played byte by byte, for what the fake cloud never sends: it reads each upgrade
// request, answers it as scripted (a 101 with the right accept key followed by given bytes, or other
// bytes instead), may then flood a unit of bytes, and holds the TCP connection open, reading and
// keeping what the client sends, until the client closes it or the peer goes. It counts the TCP
// connections open at any time. Loopback only; its end closes every connection and joins its
// threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lokmar::test {

class ScriptedWsPeer {
public:
    struct Script {
        std::string answer;      // sent instead of a 101 answer when not empty
        std::string after;       // sent right after the 101 answer (server frames, see Frame)
        std::string flood_unit;  // then sent again and again, up to kFloodCap bytes or until the client goes
    };
    static constexpr std::size_t kFloodCap = 16u << 20;

    explicit ScriptedWsPeer(Script script);
    ~ScriptedWsPeer();
    ScriptedWsPeer(const ScriptedWsPeer&) = delete;
    ScriptedWsPeer& operator=(const ScriptedWsPeer&) = delete;

    // An unmasked server frame, final, with the given opcode.
    static std::string Frame(int opcode, const std::string& payload);

    std::string Url() const;
    std::size_t Accepted() const;
    std::size_t OpenNow() const;
    bool WaitAccepted(std::size_t n, std::chrono::milliseconds timeout);
    // Until exactly `n` connections are open.
    bool WaitOpen(std::size_t n, std::chrono::milliseconds timeout);
    // What the client sent on connection `conn` after its upgrade request (at most 64 KiB).
    std::string Received(std::size_t conn) const;
    // Once the flood on the first connection has ended: how many of its bytes the client's side
    // took. SIZE_MAX when it has not ended in time.
    std::size_t Flooded(std::chrono::milliseconds timeout) const;

private:
    void Accept();
    void Serve(std::size_t conn, int fd);
    void Flood(int fd);

    const Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    std::vector<int> fds_;  // -1 once closed
    std::vector<std::string> received_;
    std::size_t open_ = 0;
    std::size_t flooded_ = 0;
    bool flood_over_ = false;
    std::vector<std::thread> conns_;
    std::thread acceptor_;
};

}  // namespace lokmar::test
