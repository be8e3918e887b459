// A shard server that stops reading: the answers the bridge writes to it pile up in the network
// buffers until a write blocks. Nothing else the bridge does may wait for that write.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "bridge_fixture.h"
#include "cloud/cloud_message.h"

namespace lokmar::bridge {
namespace {

using namespace lokmar::test;
using nlohmann::json;

const char* const kLockCmds = "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/#";

// Completes the WebSocket opening handshake of one client, can then send it text frames, and never
// reads again. Its receive buffer is kept small, so the client's writes soon have nowhere to go.
class StalledShard {
public:
    StalledShard() {
        listen_fd_ = BindLoopback(&port_);
        const int small = 4096;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // inherited by the connection
        ::listen(listen_fd_, 4);
        thread_ = std::thread([this] { Serve(); });
    }
    ~StalledShard() {
        Close();
        ::shutdown(listen_fd_, SHUT_RDWR);  // ends an accept still waiting
        thread_.join();
        ::close(listen_fd_);
    }

    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
    bool WaitOpen() {
        return WaitUntil([&] {
            std::lock_guard l(mu_);
            return fd_ >= 0;
        });
    }

    // An unmasked server frame, written whole.
    bool SendText(const std::string& text) {
        std::string frame = "\x81";
        if (text.size() < 126) {
            frame += static_cast<char>(text.size());
        } else if (text.size() < 65536) {
            frame += static_cast<char>(126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xff);
        } else {
            frame += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((text.size() >> shift) & 0xff);
        }
        frame += text;
        std::lock_guard l(mu_);
        return fd_ >= 0 && WriteAll(fd_, frame);
    }

    // Closes the connection with unread data in its buffer: the client's pending write fails at once.
    void Close() {
        std::lock_guard l(mu_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        closed_ = true;
    }

private:
    static std::string AcceptKey(const std::string& key) {
        const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
        unsigned char out[64] = {};
        const int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
        return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    }

    void Serve() {
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string request;
        if (!ReadHttpHead(fd, &request)) {
            ::close(fd);
            return;
        }
        std::string lower = request;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string name = "sec-websocket-key:";
        const auto at = lower.find(name);
        std::string key;
        if (at != std::string::npos) {
            const auto start = request.find_first_not_of(' ', at + name.size());
            key = request.substr(start, request.find("\r\n", start) - start);
        }
        const bool ok = WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                     "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n");
        std::lock_guard l(mu_);
        if (!ok || closed_) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::mutex mu_;
    int fd_ = -1;
    bool closed_ = false;
    std::thread thread_;
};

class StalledCloudTest : public BridgeFixture {
protected:
    void TearDown() override {
        stalled_.Close();  // a write stuck on it ends, so the handler can stop
        BridgeFixture::TearDown();
    }

    void StartOnStalledShard() {
        http_.Route("/hub/getShardUrl", {{200, stalled_.Url()}});
        for (const auto& topic : bridge::LokmarHandler::Topics()) ASSERT_EQ(bus_.Subscribe(topic), "");
        Make();
        handler_->Init();
        handler_->Start(100000);
        ASSERT_TRUE(stalled_.WaitOpen());
        ASSERT_TRUE(WaitUntil([&] { return peer().socket().IsConnected.load(); }));
    }

    // Runs `fn` on a thread of its own; true when it returned in time. One that did not is set free
    // by closing the stalled peer, so the test can end.
    bool Finishes(const std::function<void()>& fn) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        const bool in_time = WaitUntil([&] { return done.load(); });
        if (!in_time) stalled_.Close();
        t.join();
        return in_time;
    }

    // The hub core's answer to `corid`: `n` locks of the supported model, each named by `name_size`
    // characters, so that every answer to the cloud carries that much.
    static std::string DeviceList(const std::string& corid, int n, std::size_t name_size) {
        std::string devices;
        for (int i = 1; i <= n; ++i) {
            devices += (i > 1 ? "," : "");
            devices += R"({"id":)" + std::to_string(i) + R"(,"model":"zw_270_9_1","client":{"name":")" +
                       std::string(name_size, 'n') + R"("},"fimp":{"address":")" + std::to_string(i) +
                       R"(","group":"0"},"param":{"batteryPercentage":50,"lockState":"locked","timestamp":"t"},"room":1})";
        }
        return R"({"type":"evt.pd7.response","serv":"vinculum","val_t":"object","val":{"param":{"device":[)" + devices +
               R"(]},"success":true},"props":null,"tags":null,"corid":")" + corid + R"(","ver":"1","uid":"core-1"})";
    }

    // `n` stored device-list requests, all completed by one hub core answer to "big".
    static std::string WaitingDeviceLists(int n) {
        const long long now = cloud::NowUnix();
        std::string entries;
        for (int i = 0; i < n; ++i)
            entries += std::string(i ? "," : "") + R"({"corid":"big","timeout":600000,"timestamp":)" + std::to_string(now) +
                       R"(,"parameters":{"device_type":"lock"}})";
        return entries;
    }

    json List() {
        json doc = json::parse(StoreFile("list.json"), nullptr, false);
        return doc.is_discarded() ? json::object() : doc;
    }

    RawPeer lockPeer_{broker_.port()};
    StalledShard stalled_;
};

TEST_F(StalledCloudTest, AnswersStuckOnTheNetworkHoldUpNeitherTheSweepNorOtherCommands) {
    // Twelve device-list requests that one hub core answer completes, each answered with some 240 kB:
    // together far more than the network buffers between the bridge and the peer can hold, and still
    // less than may wait to be sent.
    constexpr int kWaiting = 12;
    StoreList(R"({"GetAllDevices":[)" + WaitingDeviceLists(kWaiting) + "]}");
    lockPeer_.Subscribe(kLockCmds);
    StartOnStalledShard();

    hub_.Publish(kBridgeResponseTopic, DeviceList("big", 40, 6000));
    // The answers are being written from here on, and one of them never finishes.
    ASSERT_TRUE(log_.WaitFor("Corid match!"));

    EXPECT_TRUE(Finishes([&] { handler_->RequestTimeoutCheck(); })) << "the sweep waited for the stalled write";
    ASSERT_TRUE(stalled_.SendText(R"({"resp_to":"c-1","timeout":60000,"message":{"task":"cmd.lock.set",)"
                                  R"("parameters":{"address":"7_0","lockState":true}}})"));
    EXPECT_TRUE(lockPeer_.WaitFor(kLockCmds, 1)) << "a cloud command waited for the stalled write";
    EXPECT_TRUE(WaitUntil([&] { return List()["CmdLockSet"].size() == 1; })) << List().dump();

    // The peer goes away: the stuck answer fails, and its request stays pending with every other one
    // whose answer did not leave.
    stalled_.Close();
    ASSERT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    // Hub events are handled in arrival order: once this report was looked at, so was the list.
    hub_.Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:7_0",
                 R"({"type":"evt.lock.report","serv":"door_lock","val_t":"object","val":{"is_secured":true}})");
    ASSERT_TRUE(log_.WaitFor("Found cmd.lock.set request matching evt.lock.report response", 10s));
    const auto left = List()["GetAllDevices"].size();
    EXPECT_GE(left, 1u) << "the answer that failed keeps its request";
    EXPECT_LT(left, static_cast<std::size_t>(kWaiting) + 1);
    EXPECT_EQ(List()["CmdLockSet"].size(), 1u) << "no answer could leave for the lock set either";
}

TEST_F(StalledCloudTest, AnswersPilingUpPastTheSendBoundEndTheSessionAndKeepTheirRequests) {
    // Twelve answers of some 600 kB each to a peer that reads nothing: far more than may wait to be
    // sent. The connection is given up as stalled, the session goes down, and every request whose
    // answer did not leave stays pending for a later report or the sweep.
    constexpr int kWaiting = 12;
    StoreList(R"({"GetAllDevices":[)" + WaitingDeviceLists(kWaiting) + "]}");
    StartOnStalledShard();

    hub_.Publish(kBridgeResponseTopic, DeviceList("big", 40, 15000));
    ASSERT_TRUE(log_.WaitFor("Connection to shard-server lost: send queue full", 10s));
    EXPECT_TRUE(WaitUntil([&] { return !peer().socket().IsConnected.load(); }));
    // The peer is still there, reading nothing: only the bound can have ended the connection.
    const auto left = List()["GetAllDevices"].size();
    EXPECT_GE(left, 1u) << "an answer that never left keeps its request";
    EXPECT_LE(left, static_cast<std::size_t>(kWaiting));
}

}  // namespace
}  // namespace lokmar::bridge
