/*
 * Times two round trips without the daemon: a text frame echoed by a WebSocket client, and a lock
 * command answered by a report through an MQTT broker. The one-at-a-time runs block after each
 * send until a cumulative count reaches the next value, then record the elapsed time. The windowed
 * run is driven by its own reports: the handler times one command and sends the next, while the
 * calling thread waits for the total. Failures print a reason and return an empty result, which
 * callers must check before using the figures.
 */
#include "floor.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar::bench {

using namespace lokmar::test;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string LockCmdTopic(int i) { return "pt:j1/mt:cmd/rt:dev/rn:zw/ad:1/sv:door_lock/ad:" + std::to_string(i) + "_0"; }
std::string LockEvtTopic(int i) { return "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/ad:" + std::to_string(i) + "_0"; }

// The value follows the parity of `i`, so consecutive commands alternate: lock 1000000 gets false,
// 1000001 gets true.
std::string BusLockSet(int i) {
    return std::string(R"({"type":"cmd.lock.set","serv":"door_lock","val_t":"bool","val":)") + (i % 2 ? "true" : "false") +
           R"(,"props":null,"tags":null,"src":"lokmar","ver":"1","uid":"floor-)" + std::to_string(i) +
           R"(","ctime":"2026-01-01T00:00:00.000+00:00","topic":")" + LockCmdTopic(i) + R"("})";
}

Latencies WsEchoFloor(int n, const std::string& payload) {
    Latencies out;
    auto cloud = std::make_unique<FakeWsServer>();
    const int port = cloud->port();
    // The client echoes each text frame; it ends when the cloud closes the connection.
    std::thread client([port] {
        try {
            net::io_context io;
            tcp::socket socket(io);
            socket.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
            socket.set_option(tcp::no_delay(true));
            websocket::stream<tcp::socket> ws(std::move(socket));
            ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
            beast::flat_buffer buffer;
            for (;;) {
                ws.read(buffer);
                ws.text(ws.got_text());
                ws.write(buffer.data());
                // Without this the next read would append to the old frame, and each echo would be
                // longer than the last.
                buffer.consume(buffer.size());
            }
        } catch (const std::exception&) {
        }
    });
    if (!cloud->WaitConnections(1, std::chrono::seconds(10))) {
        std::cerr << "floor: the echo client did not connect\n";
    } else {
        out.ms.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            cloud->SendText(payload, 0);
            // The count is cumulative, so frame 0 waits for 1 echo and frame 4 for 5.
            if (!cloud->WaitFrames(0, static_cast<std::size_t>(i) + 1, std::chrono::seconds(10))) {
                std::cerr << "floor: no echo for frame " << i << "\n";
                out.ms.clear();
                break;
            }
            out.Add(Clock::now() - t0);
        }
    }
    // Must come before the join: the client sits in a blocking read that ends only when the
    // connection does.
    cloud.reset();
    client.join();
    out.Sort();
    return out;
}

namespace {

// Searches from the right because the adapter part also holds "ad:". atoi stops at the underscore,
// so ".../ad:1/sv:door_lock/ad:2000005_0" gives 2000005.
int LockIndex(const std::string& topic) {
    const auto at = topic.rfind("ad:");
    return at == std::string::npos ? -1 : std::atoi(topic.c_str() + at + 3);
}

// The cloud's side of the bus: publishes lock commands and counts the locks' reports.
struct Commander {
    explicit Commander(int port) : peer(port) {}
    RawPeer peer;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t reports = 0;

    bool WaitReports(std::size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return reports >= n; });
    }
};

}  // namespace

Latencies MqttFloor(int port, int n, int first_lock) {
    Latencies out;
    Commander c(port);
    // Set before subscribing, so the first report already finds its handler.
    c.peer.OnMessage([&](const RawMessage&) {
        std::lock_guard lk(c.mu);
        ++c.reports;
        c.cv.notify_all();
    });
    c.peer.Subscribe("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/#");
    out.ms.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int lock = first_lock + i;
        const auto t0 = Clock::now();
        c.peer.Publish(LockCmdTopic(lock), BusLockSet(lock));
        if (!c.WaitReports(static_cast<std::size_t>(i) + 1)) {
            std::cerr << "floor: no report from lock " << lock << "\n";
            return {};
        }
        out.Add(Clock::now() - t0);
    }
    out.Sort();
    return out;
}

Rate MqttFloorWindow(int port, int n, int window, int first_lock) {
    Rate out;
    // Atomic because both the calling thread and the report handler store start times here. Sized
    // once, since atomics cannot be moved by a growing vector.
    std::vector<std::atomic<Clock::rep>> sent_at(static_cast<std::size_t>(n));
    std::vector<Clock::duration> took(static_cast<std::size_t>(n));
    std::atomic<int> next{0};
    Commander c(port);  // last, so its thread stops before what its handler touches goes
    auto send = [&] {
        // Each call claims its own index, whichever thread makes it. Once `n` are claimed, further
        // calls send nothing and the window drains; this also covers a `window` larger than `n`.
        const int i = next.fetch_add(1);
        if (i >= n) return;
        // Stamped before publishing, since the report may arrive before Publish returns.
        sent_at[static_cast<std::size_t>(i)] = Clock::now().time_since_epoch().count();
        c.peer.Publish(LockCmdTopic(first_lock + i), BusLockSet(first_lock + i));
    };
    // Each report sends the next command from the client's own thread, so `window` stay outstanding.
    c.peer.OnMessage([&](const RawMessage& m) {
        const int i = LockIndex(m.topic) - first_lock;
        // Skips reports for locks outside this run: with `first_lock` 2000000, lock 1000005 gives
        // -999995.
        if (i < 0 || i >= n) return;
        // Written before `reports` is raised under the mutex, so the waiting thread sees every
        // duration once the count reaches `n`.
        took[static_cast<std::size_t>(i)] = Clock::now() - Clock::time_point(Clock::duration(sent_at[static_cast<std::size_t>(i)].load()));
        send();
        std::lock_guard lk(c.mu);
        ++c.reports;
        c.cv.notify_all();
    });
    c.peer.Subscribe("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:door_lock/#");
    const auto t0 = Clock::now();
    for (int k = 0; k < window; ++k) send();
    {
        std::unique_lock lk(c.mu);
        // One limit of 120 seconds covers the whole run, not each command.
        if (!c.cv.wait_for(lk, std::chrono::seconds(120), [&] { return c.reports >= static_cast<std::size_t>(n); })) {
            std::cerr << "floor: reports missing with " << window << " in flight\n";
            return {};
        }
    }
    // 1000 commands in 0.5 s give 2000 per second.
    out.per_s = n / std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& d : took) out.latency.Add(d);
    out.latency.Sort();
    return out;
}

}  // namespace lokmar::bench
