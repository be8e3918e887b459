/*
 * Drives the cloud Socket against in-process peers over real loopback connections and checks both
 * what its callbacks report and what the peer receives. In most tests LoopSocket runs the socket
 * on a loop thread while the test thread submits work to that loop, and Recorder gathers callback
 * results under a lock. Since results arrive on another thread, tests wait for a recorded event or
 * a received frame before comparing values. Output checks capture standard output around the step
 * that prints, and end the capture before asserting, so that failure messages are not swallowed.
 * FakeWsServer covers ordinary protocol exchanges, while ScriptedWsPeer sends prepared bytes for
 * malformed, flooding or never-ending behaviour.
 */
#include "cloud/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "fake_cloud.h"
#include "scripted_ws_peer.h"
#include "test_support.h"
#include "util/executor.h"
#include "util/json_limits.h"

namespace lokmar::cloud {
namespace {

using namespace lokmar::test;

// Records what the callbacks saw, for the test thread to wait on.
struct Recorder {
    // Guards the string vectors, which the loop thread appends to while the test thread reads
    // them. The two atomics below are read without it.
    std::mutex mu;
    std::vector<std::string> texts, pings, disconnects, connect_errors, read_errors;
    std::atomic<int> connected{0};
    std::atomic<bool> connected_flag_seen{false};

    // The callbacks capture this, so the Recorder must stay at one address for as long as they may
    // run. Binary messages and pongs get no callback here; a test that wants them sets its own.
    void Install(Socket& s) {
        s.OnConnected = [this](Socket& sock) {
            // Sampled inside the callback, because a check made later on the test thread could not
            // tell whether the flag was set before or after OnConnected.
            connected_flag_seen = sock.IsConnected.load();
            ++connected;
        };
        s.OnTextMessage = [this](const std::string& t, Socket&) { Add(texts, t); };
        s.OnPingReceived = [this](const std::string& d, Socket&) { Add(pings, d); };
        s.OnDisconnected = [this](const std::string& e, Socket&) { Add(disconnects, e); };
        s.OnConnectError = [this](const std::string& e, Socket&) { Add(connect_errors, e); };
        s.OnReadError = [this](const std::string& e, Socket&) { Add(read_errors, e); };
    }
    void Add(std::vector<std::string>& v, const std::string& s) {
        std::lock_guard l(mu);
        v.push_back(s);
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks go on
    // appending. The argument must be one of this Recorder's own vectors, as mu protects no
    // others.
    std::vector<std::string> Get(const std::vector<std::string>& v) {
        std::lock_guard l(mu);
        return v;
    }
};

// A socket on a loop of its own, as the bridge runs it; the test thread reaches it through the
// loop. The loop stops before the socket goes, so nothing runs on it meanwhile.
struct LoopSocket {
    // Declared before the socket because the socket's initializer takes this loop's context.
    // Members are destroyed in reverse order, so the context also outlasts the socket.
    Executor loop{100};
    Socket s{loop.Context()};
    ~LoopSocket() { loop.Stop(); }

    // Runs f on the loop and hands its result back to the calling thread. Socket calls made
    // through here are therefore serialized with the socket's own callbacks.
    template <class F>
    auto On(F&& f) {
        using R = decltype(f());
        // A void call has no result to store, so it needs a branch of its own; R r{} would not
        // compile for void.
        if constexpr (std::is_void_v<R>) {
            loop.Run(f);
        } else {
            // The result is default-constructed here and assigned on the loop, so R must allow
            // both. Reading r straight afterwards relies on Run returning only once the function
            // has finished.
            R r{};
            loop.Run([&] { r = f(); });
            return r;
        }
    }
    // Starts a dial and waits for its outcome.
    void Connect() {
        // Url, headers and options must be set before this point, as the dial starts here.
        On([&] { s.Connect(); });
        // Polls on the loop until no dial is under way. Success, failure and the ten-second limit
        // all end the wait alike, so callers check Open, IsConnected or the recorded errors
        // afterwards.
        WaitUntil([&] { return !On([&] { return s.Dialling(); }); }, 10s);
    }
    bool Open() { return On([&] { return s.Open(); }); }
    bool SendText(const std::string& text) { return On([&] { return s.SendText(text); }); }
    // Hands a frame over and waits until it is written or failed.
    bool SendAndWait(const std::string& text) {
        // Shared ownership keeps the promise alive if the wait below gives up before the outcome
        // arrives, and it makes the lambda copyable, which a promise held by value would not be.
        auto outcome = std::make_shared<std::promise<bool>>();
        auto written = outcome->get_future();
        On([&] { s.SendTextAsync(text, [outcome](bool ok) { outcome->set_value(ok); }); });
        // False means either a reported failure or no outcome within 30 seconds. The readiness
        // test comes first because get would otherwise block without limit.
        return written.wait_for(30s) == std::future_status::ready && written.get();
    }
};

TEST(Socket, HandshakeCarriesCanonicalHeadersAndSubprotocolsAndTextsFlowBothWays) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url("/shard?x=1");
    // One header goes in through SetHeader and the next by writing the map directly in lower case.
    // Both must reach the server with a capital first letter.
    SetHeader(s.RequestHeader, "auth", "the-key");
    s.RequestHeader["hubid"] = {"hub-1"};
    s.ConnectionOptions.Subprotocols = {"v1", "v2"};
    ls.Connect();
    ASSERT_TRUE(s.IsConnected);
    ASSERT_TRUE(ls.Open());
    EXPECT_EQ(rec.connected, 1);
    EXPECT_TRUE(rec.connected_flag_seen) << "the flag is set before OnConnected runs";

    ASSERT_TRUE(server.WaitConnections(1, 5s));
    const WsHandshake hs = server.Handshakes().at(0);
    EXPECT_EQ(hs.target, "/shard?x=1");
    // Looks the header up without regard to case but returns the name as it was spelled on the
    // wire, so the comparison shows the capitalization. For example, auth yields "Auth: the-key",
    // and an absent header yields "missing auth".
    auto name_of = [&](const std::string& lower) {
        for (const auto& [n, v] : hs.headers)
            if (strcasecmp(n.c_str(), lower.c_str()) == 0) return n + ": " + v;
        return std::string("missing ") + lower;
    };
    EXPECT_EQ(name_of("auth"), "Auth: the-key");
    EXPECT_EQ(name_of("hubid"), "Hubid: hub-1");
    EXPECT_EQ(hs.Header("Sec-WebSocket-Protocol"), "v1, v2");
    // UseCompression was left at its default here, so this is the counterpart of the compression
    // test below.
    EXPECT_FALSE(server.DeflateNegotiated(0));

    server.SendText("from the cloud");
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.texts).size() == 1; }));
    EXPECT_EQ(rec.Get(rec.texts)[0], "from the cloud");
    EXPECT_TRUE(ls.SendText("to the cloud"));
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    // Opcode 1 is a WebSocket text frame.
    EXPECT_EQ(server.Frames(0)[0].opcode, 1);
    EXPECT_EQ(server.Frames(0)[0].data, "to the cloud");
}

TEST(Socket, CompressionIsOfferedOnlyWhenAskedFor) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    s.Url = server.Url();
    s.ConnectionOptions.UseCompression = true;
    ls.Connect();
    ASSERT_TRUE(ls.Open());
    EXPECT_TRUE(server.DeflateNegotiated(0));
    // A long run of one byte goes through the compressed path, and the server must still end up
    // with all 100,000 bytes unchanged.
    const std::string big(100000, 'z');
    EXPECT_TRUE(ls.SendText(big));
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    EXPECT_EQ(server.Frames(0)[0].data, big);
}

TEST(Socket, ServerCloseIsEchoedWithItsCodeAndReported) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(s.IsConnected);
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    // Capture starts before the close frame is sent, because the loop thread may print its lines
    // as soon as the frame arrives.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.SendClose(4001, "Invalid key"));
    // The result is kept rather than asserted at once: an ASSERT here would return from the test
    // with the capture still running.
    const bool reported = WaitUntil([&] { return rec.Get(rec.disconnects).size() == 1; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reported) << out;
    EXPECT_EQ(out, "Code: 4001\nText: Invalid key\n");
    EXPECT_EQ(rec.Get(rec.disconnects)[0], "Invalid key");
    EXPECT_FALSE(s.IsConnected);
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    const WsFrame echo = server.Frames(0).back();
    EXPECT_EQ(echo.opcode, 8);
    // A close payload starts with the code in network byte order: 0x0F * 256 + 0xA1 is 3840 + 161,
    // or 4001. The length 2 is given explicitly and also rules out a trailing reason text.
    EXPECT_EQ(echo.data, std::string("\x0F\xA1", 2)) << "the code, and no text";
}

TEST(Socket, PingIsReportedAndAnsweredWithItsDataAndBinaryWithoutCallbackIsSkipped) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    server.SendPing("hb-1");
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.pings).size() == 1; }));
    EXPECT_EQ(rec.Get(rec.pings)[0], "hb-1");
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    // Opcode 10 is a pong, which has to carry the same data as the ping it answers.
    EXPECT_EQ(server.Frames(0)[0].opcode, 10);
    EXPECT_EQ(server.Frames(0)[0].data, "hb-1");

    // Recorder installs no binary callback, so this message has nowhere to go. The text sent after
    // it shows that reading continued past it. The explicit length is needed because the data
    // begins with a NUL.
    server.SendBinary(std::string("\x00\x01\x02", 3));
    server.SendText("after the binary");
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.texts).size() == 1; }));
    EXPECT_EQ(rec.Get(rec.texts)[0], "after the binary");
}

TEST(Socket, DialFailuresAreReportedAndLeaveNoConnection) {
    // error_start holds only the beginning of the expected message, so any detail that follows it
    // may vary.
    struct Case {
        std::string url;
        std::string error_start;
        ProxyFunc proxy;
    };
    FakeWsOptions stall;
    // This server leaves the upgrade unanswered, so the dial can end only by its own time limit.
    stall.stall_handshake = true;
    FakeWsServer stalled(stall);
    FakeWsServer open;
    const Case cases[] = {
        {"ws://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/ws", "connect: Connection refused", nullptr},
        {stalled.Url(), "dial timed out", nullptr},
        {"http://127.0.0.1/ws", "malformed ws or wss URL", nullptr},
        {open.Url(), "proxy: no proxy settings", [](const std::string&) { return Result<std::string>::Fail("no proxy settings"); }},
        {open.Url(), "proxy: dialing through a proxy is not supported",
         [](const std::string&) { return Result<std::string>("http://proxy.invalid:3128"); }},
    };
    for (const auto& tc : cases) {
        LoopSocket ls;
        Socket& s = ls.s;
        Recorder rec;
        rec.Install(s);
        // Set to true beforehand so that the check below proves the failed dial cleared the flag,
        // and not merely that it never became true.
        s.IsConnected = true;
        // Keeps the stalled case short. It is far below the ten seconds for which
        // LoopSocket::Connect waits.
        s.WebsocketDialer.DialTimeout = 300ms;
        s.ConnectionOptions.Proxy = tc.proxy;
        s.Url = tc.url;
        testing::internal::CaptureStdout();
        ls.Connect();
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind with position 0 matches only at the very start of the output, so this is a prefix
        // test.
        EXPECT_EQ(out.rfind("Error while connection to server " + tc.error_start, 0), 0u) << out;
        EXPECT_FALSE(ls.Open()) << tc.url;
        EXPECT_FALSE(s.IsConnected) << tc.url;
        ASSERT_EQ(rec.Get(rec.connect_errors).size(), 1u) << tc.url;
        // The callback receives the bare error, and standard output gets the same text between a
        // fixed prefix and a newline.
        EXPECT_EQ("Error while connection to server " + rec.Get(rec.connect_errors)[0] + "\n", out);
        EXPECT_EQ(rec.connected, 0);
    }
}

TEST(Socket, SendWithoutConnectionFailsCleanly) {
    LoopSocket ls;
    Socket& s = ls.s;
    // send hands its error back as a string, whereas SendText and SendBinary below print theirs.
    // Capture therefore starts after this call.
    EXPECT_EQ(ls.On([&] { return s.send(1, "x"); }), "not connected");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(ls.SendText("x"));
    ls.On([&] { s.SendBinary("y"); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR write: not connected\nERROR write: not connected\n");
}

TEST(Socket, FramesHandedOverWithoutWaitingLeaveInOrderAndReportEach) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    std::mutex mu;
    std::vector<int> done;
    constexpr int kFrames = 50;
    // All fifty frames are handed over in one loop task, so they pile up behind one another
    // instead of being sent one at a time.
    ls.On([&] {
        // Sizes grow from 2 bytes for frame 0 to a little over 49,000 for frame 49, so the order
        // must hold across small and large frames alike.
        for (int i = 0; i < kFrames; ++i)
            s.SendTextAsync(std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i) * 1000, '.'), [&, i](bool written) {
                std::lock_guard l(mu);
                // A failure is stored as -1 - i, so even frame 0 has distinct values: 0 when
                // written and -1 when failed.
                done.push_back(written ? i : -1 - i);
            });
    });
    ASSERT_TRUE(server.WaitFrames(0, kFrames, 5s));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(server.Frames(0)[i].data.rfind(std::to_string(i) + ":", 0), 0u) << i;
    // The server can have a frame before its outcome is reported here, so the outcomes need a wait
    // of their own.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(mu);
        return done.size() == kFrames;
    }));
    std::vector<int> in_order(kFrames);
    for (int i = 0; i < kFrames; ++i) in_order[i] = i;
    EXPECT_EQ(done, in_order) << "each reported written, in the order handed over";

    // Without a connection the outcome comes at once, and says so.
    LoopSocket idle;
    testing::internal::CaptureStdout();
    // Starts as true so that false can only come from the callback. As it is checked right after
    // On returns, the callback must have run within the call.
    bool written = true;
    idle.On([&] { idle.s.SendTextAsync("x", [&](bool ok) { written = ok; }); });
    EXPECT_FALSE(written);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR write: not connected\n");
}

TEST(Socket, ACloseWaitsForTheFramesHandedOverBeforeIt) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    const std::string big(1 << 20, 'x');
    std::atomic<int> written{0};
    // One loop task holds the three sends and the close, so the close is requested before the loop
    // can return to other work. The three mebibytes must still leave ahead of it.
    ls.On([&] {
        for (int i = 0; i < 3; ++i) s.SendTextAsync(big, [&](bool ok) { written += ok; });
        s.Close();  // while the frames are still being written
    });
    ASSERT_TRUE(server.WaitClosed(0, 5s));
    const auto frames = server.Frames(0);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i].data, big) << i;
    // 0x03E8 is 3 * 256 + 232, or 1000, the code for a normal closure.
    EXPECT_EQ(frames[3].data, std::string("\x03\xE8", 2)) << "the close frame comes last";
    EXPECT_EQ(written, 3);
}

TEST(Socket, ConcurrentLargeSendsLeaveWholeWhileControlRepliesFlow) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    s.Url = server.Url();
    s.OnPingReceived = [](const std::string&, Socket&) {};
    ls.Connect();
    ASSERT_TRUE(ls.Open());
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    constexpr std::size_t size = 1 << 20;
    std::vector<std::thread> senders;
    // Three threads send three messages each, and every thread fills its messages with its own
    // letter, so that bytes from another message would show up.
    for (char fill : {'a', 'b', 'c'})
        senders.emplace_back([&ls, fill] {
            // Each thread hands over its next message once the last is written. Interleaving
            // therefore comes from the other two threads and from the pongs.
            for (int i = 0; i < 3; ++i) EXPECT_TRUE(ls.SendAndWait(std::string(size, fill)));
        });
    std::thread pinger([&] {
        for (int i = 0; i < 20; ++i) server.SendPing("p" + std::to_string(i));
    });
    for (auto& t : senders) t.join();
    pinger.join();
    // Nine texts and twenty pongs make 29 frames. Their relative order is not fixed, so the loop
    // below sorts them by opcode.
    ASSERT_TRUE(server.WaitFrames(0, 9 + 20, 10s));
    int texts = 0, pongs = 0;
    for (const auto& f : server.Frames(0)) {
        if (f.opcode == 10) {
            ++pongs;
            continue;
        }
        ASSERT_EQ(f.opcode, 1);
        ASSERT_EQ(f.data.size(), size);
        // Finds any byte that differs from the first one. A whole message consists of a single
        // repeated letter, so npos is the expected result.
        EXPECT_EQ(f.data.find_first_not_of(f.data[0]), std::string::npos) << "a message mixed with another";
        ++texts;
    }
    EXPECT_EQ(texts, 9);
    EXPECT_EQ(pongs, 20);
}

TEST(Socket, CloseSendsNormalClosureAndReportsIt) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    testing::internal::CaptureStdout();
    // The checks that follow do not wait, so Close has to clear the flag and report the disconnect
    // before it returns to the loop.
    ls.On([&] { s.Close(); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "our own close is not news from the server";
    EXPECT_FALSE(s.IsConnected);
    // Exactly one report is expected, with empty text, since a close from this side carries no
    // reason from the server.
    ASSERT_EQ(rec.Get(rec.disconnects), std::vector<std::string>{""});
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    EXPECT_EQ(server.Frames(0)[0].opcode, 8);
    EXPECT_EQ(server.Frames(0)[0].data, std::string("\x03\xE8", 2));
    EXPECT_TRUE(server.WaitClosed(0, 5s));
}

TEST(Socket, EveryCallbackRunsOnTheLoopInTheOrderTheFramesArrived) {
    FakeWsServer server;
    // Declared before the socket, so that they outlive its loop.
    std::mutex mu;
    // A set collapses repeated thread ids, so callbacks that all ran on one thread leave a single
    // element.
    std::set<std::thread::id> threads;
    std::vector<std::string> events;
    LoopSocket ls;
    Socket& s = ls.s;
    // Writes the thread and the event under one lock. The prefixes added by the callbacks keep the
    // kinds of frame apart in a single list that can be compared with what was sent.
    auto note = [&](const std::string& e) {
        std::lock_guard l(mu);
        threads.insert(std::this_thread::get_id());
        events.push_back(e);
    };
    s.OnTextMessage = [&](const std::string& t, Socket&) { note(t); };
    s.OnBinaryMessage = [&](const std::string& b, Socket&) { note("binary " + b); };
    s.OnPingReceived = [&](const std::string& d, Socket&) { note("ping " + d); };
    s.OnDisconnected = [&](const std::string& e, Socket&) { note("closed " + e); };
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    std::vector<std::string> sent;
    // The binary message follows text 20 and the ping follows text 30. With the close added at the
    // end, 53 events are expected, and moving any of them breaks the comparison.
    for (int i = 0; i < 50; ++i) {
        sent.push_back("text " + std::to_string(i));
        server.SendText(sent.back());
        if (i == 20) {
            server.SendBinary("bin");
            sent.push_back("binary bin");
        }
        if (i == 30) {
            server.SendPing("hb");
            sent.push_back("ping hb");
        }
    }
    ASSERT_TRUE(server.SendClose(4001, "bye"));
    sent.push_back("closed bye");
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard l(mu);
        return events.size() == sent.size();
    }));
    // Fetched before the lock is taken, so the test thread does not hold mu while it waits for the
    // loop, whose callbacks take the same lock.
    const auto loop_thread = ls.On([] { return std::this_thread::get_id(); });
    std::lock_guard l(mu);
    EXPECT_EQ(events, sent);
    EXPECT_EQ(threads, std::set<std::thread::id>{loop_thread}) << "every callback on the loop";
}

TEST(Socket, ReconnectClosesTheOldConnectionWhoseEndingChangesNothing) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    // Dials again without closing first, so the socket itself has to retire the first connection.
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(2, 5s));
    EXPECT_TRUE(server.WaitClosed(0, 5s));
    ASSERT_FALSE(server.Frames(0).empty());
    EXPECT_EQ(server.Frames(0)[0].data, std::string("\x03\xE8", 2));
    std::this_thread::sleep_for(100ms);  // room for a wrongly delivered ending of the old one
    // No disconnect may be recorded for the old connection: an owner that saw one would take the
    // new connection for lost.
    EXPECT_TRUE(rec.Get(rec.disconnects).empty());
    EXPECT_TRUE(s.IsConnected);
    EXPECT_TRUE(ls.SendText("on the new one"));
    ASSERT_TRUE(server.WaitFrames(1, 1, 5s));
    EXPECT_EQ(server.Frames(1)[0].data, "on the new one");
    // The second argument picks the second connection, so this covers receiving on the new one, as
    // the frame check above covers sending.
    server.SendText("new traffic", 1);
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.texts).size() == 1; }));
}

TEST(Socket, ReadFailureWithoutCloseFrameEndsTheReaderSilently) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    testing::internal::CaptureStdout();
    // Ends the connection without a close frame. No disconnect is reported and nothing is printed,
    // so IsConnected alone does not tell an owner that the peer is gone.
    server.Drop(0);
    // There is no event to wait for when the expected result is silence, so the test allows a
    // fixed time for a wrong report to appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(s.IsConnected) << "left as it was";
    EXPECT_TRUE(rec.Get(rec.disconnects).empty());
}

TEST(Socket, MessageOverOneMebibyteClosesTheConnectionWith1009) {
    FakeWsServer server;
    LoopSocket ls;
    Socket& s = ls.s;
    Recorder rec;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    // Sent first to fix the boundary: a message of exactly the limit is delivered, while one byte
    // more ends the connection.
    const std::string largest(json::kMaxMessageBytes, 'x');
    ASSERT_TRUE(server.SendText(largest));
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.texts).size() == 1; }));
    EXPECT_EQ(rec.Get(rec.texts)[0].size(), largest.size()) << "1 MiB itself is allowed";

    server.SendText(largest + "x");  // its result does not matter: the client gives up on it
    ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.read_errors).size() == 1; }));
    ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
    // 0x03F1 is 3 * 256 + 241, or 1009, the code for a message that is too big.
    EXPECT_EQ(server.Frames(0).back(), (WsFrame{8, std::string("\x03\xF1", 2)}));
    EXPECT_TRUE(server.WaitClosed(0, 5s));
    // Still the one message of allowed size, so no part of the oversized one was passed to the
    // callback.
    EXPECT_EQ(rec.Get(rec.texts).size(), 1u);
}

// A connected socket whose peer reads nothing after the upgrade: what it is sent fills the TCP
// buffers on both sides, and then waits.
struct StalledPeer {
    // The members already exist when this body runs, but server is still null until it is created
    // here. The write timeout is set before Connect so that it is in place for the connection.
    explicit StalledPeer(std::chrono::milliseconds write_timeout) {
        FakeWsOptions o;
        o.stop_reading = true;
        server = std::make_unique<FakeWsServer>(o);
        rec.Install(ls.s);
        ls.s.Url = server->Url();
        ls.s.WebsocketDialer.WriteTimeout = write_timeout;
        ls.Connect();
    }
    std::unique_ptr<FakeWsServer> server;  // reset by a test to end a write stalled for good
    Recorder rec;                           // outlives the loop, whose callbacks write to it
    // Declared last and so destroyed first: the loop stops while the recorder and the server are
    // still there.
    LoopSocket ls;
};

TEST(Socket, WriteToAPeerThatStopsReadingFailsAtItsDeadline) {
    StalledPeer peer(300ms);
    ASSERT_TRUE(peer.server->WaitConnections(1, 5s));
    testing::internal::CaptureStdout();
    // Whole mebibytes, each handed over once the one before is written, until a write stalls;
    // one that never ends fails the test within half a minute.
    bool failed = false;
    // The first mebibytes may succeed because the TCP buffers absorb them. The cap of 256 keeps
    // the loop finite if no write ever fails.
    for (int i = 0; i < 256 && !failed; ++i) failed = !peer.ls.SendAndWait(std::string(1 << 20, 'w'));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    EXPECT_NE(out.find("ERROR write: write timed out\n"), std::string::npos) << out;
    ASSERT_TRUE(WaitUntil([&] { return peer.rec.Get(peer.rec.read_errors).size() == 1; }));
    // A timed-out write is also reported as a read error with the same text, so an owner watching
    // only OnReadError learns that the connection ended.
    EXPECT_EQ(peer.rec.Get(peer.rec.read_errors)[0], "write timed out");
    EXPECT_FALSE(peer.ls.SendText("after the time-out")) << "the connection is gone";
}

TEST(Socket, FramesPilingUpPastFourMebibytesCloseTheConnectionAsStalled) {
    StalledPeer peer(20s);  // a deadline far off: the queue's bound must act first
    auto& server = peer.server;
    auto& rec = peer.rec;
    auto& ls = peer.ls;
    Socket& s = ls.s;
    ASSERT_TRUE(server->WaitConnections(1, 5s));
    testing::internal::CaptureStdout();
    // 64 MiB handed over at once to a peer that reads nothing: only what the TCP buffers take
    // leaves, the rest waits.
    constexpr int kFrames = 64;
    // Guards outcome, whose entries are set from write callbacks while the test thread counts
    // them.
    std::mutex mu;
    std::vector<int> outcome(kFrames, 0);  // 0 not yet reported, 1 written, -1 failed
    ls.On([&] {
        for (int i = 0; i < kFrames; ++i)
            s.SendTextAsync(std::string(1 << 20, 'q'), [&, i](bool written) {
                std::lock_guard l(mu);
                outcome[i] = written ? 1 : -1;
            });
    });
    // Waits 15 seconds, less than the 20-second write deadline, so an end seen within this wait
    // comes from the full queue and not from the deadline.
    const bool ended = WaitUntil([&] { return rec.Get(rec.read_errors).size() == 1; }, 15s);
    const bool all_reported = WaitUntil([&] {
        std::lock_guard l(mu);
        // Zero marks a frame without an outcome. Refused and abandoned frames have to be reported
        // too, or this count would never reach zero.
        return std::count(outcome.begin(), outcome.end(), 0) == 0;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    if (!ended) server.reset();  // ends the stalled writes, so that the test can end
    ASSERT_TRUE(ended) << "the connection was never given up";
    EXPECT_EQ(rec.Get(rec.read_errors)[0], "send queue full") << "the connection ended as a stalled one";
    ASSERT_TRUE(all_reported);
    EXPECT_NE(out.find("ERROR write: send queue full\n"), std::string::npos) << out.substr(0, 400);
    // Frames were refused long before all of them had been taken: at most the 4 MiB that may wait,
    // the one being written and what the TCP buffers hold ever left the sender's hands.
    std::lock_guard l(mu);
    // The index of the first failure. If nothing failed it is 64, which the next check rejects
    // because it demands an index below 32.
    const auto first_refused = std::find(outcome.begin(), outcome.end(), -1) - outcome.begin();
    EXPECT_LT(first_refused, kFrames / 2);
    EXPECT_EQ(std::count(outcome.begin() + first_refused, outcome.end(), 1), 0) << "nothing is written after the refusal";
    // mu is still held while this waits for the loop. That works because every frame's outcome is
    // already in, so no callback will ask for the lock again.
    EXPECT_FALSE(ls.SendText("after the close")) << "the connection is gone";
}

TEST(Socket, HeaderOrUrlWithLineBreakOrNulIsNeverSent) {
    FakeWsServer server;
    // what labels a failed check. The suffix is appended to the server's URL, and name and value
    // form the single header of the request.
    struct Case {
        std::string what;
        std::string url_suffix;
        std::string name, value;
    };
    // The strings with a NUL are built with an explicit length, since a plain literal would end at
    // the NUL and the case would test nothing. The word secret stands in the values so that the
    // output can be searched for leaks.
    const Case cases[] = {
        {"CR LF in a value", "", "auth", "secret\r\nX-Injected: 1"},
        {"LF in a value", "", "hubid", "secret\nX-Injected: 1"},
        {"CR in a value", "", "siteid", "secret\rX"},
        {"NUL in a value", "", "auth", std::string("secret\0X", 8)},
        {"CR LF in a name", "", "X-A\r\nX-Injected", "v"},
        {"CR LF in the URL", "?a=1\r\nX-Injected: 1", "auth", "k"},
        {"NUL in the URL", std::string("?a\0b", 4), "auth", "k"},
    };
    for (const auto& tc : cases) {
        LoopSocket ls;
    Socket& s = ls.s;
        Recorder rec;
        rec.Install(s);
        s.Url = server.Url() + tc.url_suffix;
        // Written straight into the map, so the name and value reach the dial exactly as given in
        // the case.
        s.RequestHeader[tc.name] = {tc.value};
        testing::internal::CaptureStdout();
        ls.Connect();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ls.Open()) << tc.what;
        EXPECT_FALSE(s.IsConnected) << tc.what;
        ASSERT_EQ(rec.Get(rec.connect_errors).size(), 1u) << tc.what;
        EXPECT_EQ(out, "Error while connection to server " + rec.Get(rec.connect_errors)[0] + "\n") << tc.what;
        EXPECT_EQ(out.find("secret"), std::string::npos) << "a header value is never quoted: " << out;
        EXPECT_EQ(out.find("Injected"), std::string::npos) << out;
    }
    // Each refused dial returned before anything was sent; a clean one is the only one to arrive.
    LoopSocket clean;
    clean.s.Url = server.Url();
    clean.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    // All refused dials went to this same server, so a count of one shows that none of them got as
    // far as a handshake.
    EXPECT_EQ(server.Handshakes().size(), 1u);
}

// TLS: the process trusts the test authority through OpenSSL's standard environment variable.
class TlsSocket : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("SSL_CERT_FILE");
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may not survive a change to the variable. An unset variable is kept apart from an empty
        // one.
        saved_ = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("SSL_CERT_FILE", trusted_.ca_cert.c_str(), 1);
    }
    void TearDown() override {
        // Restores the variable, or removes it if it did not exist before, so that later tests in
        // the process do not inherit the test authority.
        if (saved_)
            setenv("SSL_CERT_FILE", saved_->c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
    }
    // Makes one dial with a fresh socket and returns "connected" or the error text, so that a test
    // can compare the outcome in one line. The printed line is captured and dropped, as the
    // callback supplies the same error.
    static std::string Dial(const std::string& url, bool insecure) {
        LoopSocket ls;
    Socket& s = ls.s;
        std::string error;
        s.OnConnectError = [&](const std::string& e, Socket&) { error = e; };
        s.Url = url;
        s.ConnectionOptions.InsecureSkipVerify = insecure;
        testing::internal::CaptureStdout();
        ls.Connect();
        testing::internal::GetCapturedStdout();
        return ls.Open() ? "connected" : error;
    }
    static FakeWsOptions Tls(const TlsFiles& pki) {
        FakeWsOptions o;
        o.tls = true;
        o.pki = pki;
        return o;
    }
    TempDir dir_;
    // Its initializer uses dir_, so dir_ has to stay declared above it.
    TlsFiles trusted_ = MakeTestPki(dir_ / "trusted");
    std::optional<std::string> saved_;
};

TEST_F(TlsSocket, VerifiesChainAndHostName) {
    FakeWsServer good(Tls(trusted_));
    EXPECT_EQ(Dial(good.Url(), false), "connected");

    TlsFiles other_ca = MakeTestPki(dir_ / "other");
    // This server's certificate comes from an authority that SSL_CERT_FILE does not name, so
    // verification must fail at the chain. The same server is then accepted with verification
    // switched off.
    FakeWsServer unknown(Tls(other_ca));
    EXPECT_NE(Dial(unknown.Url(), false).find("certificate verify failed"), std::string::npos);
    EXPECT_EQ(Dial(unknown.Url(), true), "connected") << "verification off";

    // Same authority, but the certificate names another host.
    const TlsFiles named = MakeTestPki(dir_ / "named", "elsewhere.test");
    // Trusts the authority behind this certificate, so the chain passes and the host name is the
    // one thing left to fail. TearDown puts the old value back.
    setenv("SSL_CERT_FILE", named.ca_cert.c_str(), 1);
    FakeWsServer misnamed(Tls(named));
    EXPECT_NE(Dial(misnamed.Url(), false).find("certificate verify failed"), std::string::npos);
}

// Standard output sent to a file while it lives, readable at any time: lines that come later than
// a test's own steps are waited for, not slept for.
class StdoutTap {
public:
    StdoutTap() {
        // Text still buffered by stdio belongs to the old destination, so it is flushed before
        // descriptor 1 is redirected.
        std::fflush(stdout);
        // Keeps a duplicate of the original standard output, which the destructor needs in order
        // to put it back.
        saved_ = ::dup(1);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    ~StdoutTap() {
        // Flushes while descriptor 1 still points at the file; otherwise buffered lines would come
        // out on the restored output.
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }
    // Reads the file as it stands, so lines still held in a stdio buffer do not show up yet.
    std::string Text() const { return ReadText(path_); }
    std::size_t Count(const std::string& line) const {
        const std::string text = Text();
        std::size_t n = 0;
        // Searches for a substring, not a whole line, and moves on by one character after each
        // match. A caller that means a complete line has to include its newline.
        for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }

private:
    TempDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string path_ = dir_ / "stdout";
    int saved_ = -1;
};

// The connections a fake server accepted and has not seen closed.
std::size_t OpenAt(const FakeWsServer& server) {
    std::size_t open = 0;
    // Counts by index up to the number accepted so far. Connections that were closed keep their
    // index, which is why each one is asked separately.
    for (std::size_t i = 0; i < server.Connections(); ++i) open += server.Closed(i) ? 0 : 1;
    return open;
}

TEST(Socket, RedialsInABurstKeepAtMostOneConnection) {
    // The expected number of connections is the first one, where there is one, plus a single one
    // for the whole burst: 1 + 1 = 2, or 0 + 1 = 1. Whether the headers change between redials
    // makes no difference.
    struct Case {
        const char* what;
        bool open_first;      // a connection is open when the burst begins
        bool same_request;    // every redial asks for the same handshake
        std::size_t dialled;  // connections the server ever accepts
    };
    const Case cases[] = {
        {"over an open connection, new headers", true, false, 2},
        {"over an open connection, same headers", true, true, 2},
        {"from no connection, new headers", false, false, 1},
        {"from no connection, same headers", false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeWsServer server;
        Recorder rec;
        LoopSocket ls;
        rec.Install(ls.s);
        ls.s.Url = server.Url();
        if (c.open_first) {
            ls.Connect();
            ASSERT_TRUE(server.WaitConnections(1, 5s));
        }
        // Each redial comes once the lookup of the dial before it has ended: a dial let go then must
        // take no further step when its lookup's completion runs.
        ls.On([&] {
            // The burst runs as one loop task, and its sleeps hold up the loop for about 100 ms in
            // all. Completions of the abandoned dials therefore pile up and run only after the
            // last Connect.
            for (int i = 0; i < 20; ++i) {
                SetHeader(ls.s.RequestHeader, "hubid", c.same_request ? std::string("mac") : "mac-" + std::to_string(i));
                ls.s.Connect();
                std::this_thread::sleep_for(5ms);
            }
        });
        ASSERT_TRUE(WaitUntil([&] { return !ls.On([&] { return ls.s.Dialling(); }); }, 10s));
        ASSERT_TRUE(ls.Open());
        // The wait is expected to run its full second without success, which gives an abandoned
        // dial time to reach the server.
        EXPECT_FALSE(WaitUntil([&] { return server.Connections() > c.dialled; }, 1s)) << "a dial let go went on";
        EXPECT_EQ(server.Connections(), c.dialled);
        EXPECT_TRUE(WaitUntil([&] { return OpenAt(server) == 1; }));
        // With changing headers the values run from mac-0 to mac-19, so the last value identifies
        // the twentieth request as the one that was carried out.
        EXPECT_EQ(server.Handshakes().back().Header("Hubid"), c.same_request ? "mac" : "mac-19") << "the last one asked for";
        EXPECT_EQ(rec.connected, static_cast<int>(c.dialled));
        EXPECT_TRUE(rec.Get(rec.connect_errors).empty());
        EXPECT_TRUE(rec.Get(rec.read_errors).empty());
        EXPECT_TRUE(ls.SendText("on the last one"));
        // Connections are numbered from zero, so dialled - 1 is the newest one.
        ASSERT_TRUE(server.WaitFrames(c.dialled - 1, 1, 5s));
    }
}

TEST(Socket, AWriteOutcomeMaySendAgainOrClose) {
    FakeWsServer server;
    Recorder rec;  // outlives the loop, whose callbacks write to it
    LoopSocket ls;
    Socket& s = ls.s;
    rec.Install(s);
    s.Url = server.Url();
    ls.Connect();
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    std::atomic<int> written{0};
    // Each frame handed over from the outcome of the one before, with nothing else waiting.
    std::function<void(int)> chain = [&](int i) {
        // The index is captured by value because each outcome arrives after the call that set it
        // has returned. Everything else is captured by reference and must last until the fifth
        // outcome.
        s.SendTextAsync("frame " + std::to_string(i), [&, i](bool ok) {
            written += ok;
            // Sends from inside the previous frame's outcome, so the socket must accept a new
            // frame while it is still reporting one. The chain ends at frame 5.
            if (i < 5) chain(i + 1);
        });
    };
    ls.On([&] { chain(1); });
    ASSERT_TRUE(WaitUntil([&] { return written == 5; }));
    EXPECT_TRUE(ls.SendAndWait("after the chain"));
    // Closes from inside a write outcome. The frame just reported must already have gone out, so
    // the server sees it before the close.
    ls.On([&] { s.SendTextAsync("last", [&](bool) { s.Close(); }); });
    ASSERT_TRUE(server.WaitClosed(0, 5s));
    const auto frames = server.Frames(0);
    std::vector<std::string> texts;
    // A close frame is replaced by a fixed word because its payload is a binary code. The whole
    // exchange can then be compared as one list of strings.
    for (const auto& f : frames) texts.push_back(f.opcode == 8 ? "close" : f.data);
    EXPECT_EQ(texts, (std::vector<std::string>{"frame 1", "frame 2", "frame 3", "frame 4", "frame 5", "after the chain", "last",
                                               "close"}));
    EXPECT_TRUE(rec.Get(rec.read_errors).empty());
}

TEST(Socket, StandardOutputLinesAreEscapedAndAtMostTwentyASecond) {
    // A close reason that would start a forged line of its own and steer a terminal.
    {
        FakeWsServer server;
        Recorder rec;  // outlives the loop, whose callbacks write to it
        LoopSocket ls;
        rec.Install(ls.s);
        ls.s.Url = server.Url();
        ls.Connect();
        ASSERT_TRUE(server.WaitConnections(1, 5s));
        testing::internal::CaptureStdout();
        ASSERT_TRUE(server.SendClose(4001, "bye\r\nINFO[2026-01-01] forged\x1b[2J"));
        const bool reported = WaitUntil([&] { return rec.Get(rec.disconnects).size() == 1; });
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(reported);
        // Carriage return, line feed and escape are printed as visible sequences, so the reason
        // stays on its one Text line.
        EXPECT_EQ(out, "Code: 4001\nText: bye\\r\\nINFO[2026-01-01] forged\\x1b[2J\n");
        EXPECT_EQ(rec.Get(rec.disconnects)[0], "bye\r\nINFO[2026-01-01] forged\x1b[2J") << "the callback gets the text as sent";
    }
    // A pong flood: every pong reaches the callback, twenty reach standard output, and one line
    // counts the rest once their second is over.
    constexpr int kPongs = 300;
    std::string pongs;
    // All pongs are joined into one block for the peer to send, so they arrive close together and
    // run into the per-second limit.
    for (int i = 0; i < kPongs; ++i) pongs += ScriptedWsPeer::Frame(10, "");
    ScriptedWsPeer peer({"", pongs, ""});
    std::atomic<int> seen{0};
    std::string out;
    std::size_t printed = 0;
    bool all_seen = false, counted = false;
    {
        auto tap = std::make_unique<StdoutTap>();  // gone before any check prints
        // Declared after the tap, so the loop stops before standard output is restored and no late
        // line from it escapes the file.
        LoopSocket ls;
        ls.s.OnPongReceived = [&](const std::string&, Socket&) { ++seen; };
        ls.s.Url = peer.Url();
        ls.Connect();
        all_seen = WaitUntil([&] { return seen == kPongs; });
        // The line that counts the omitted ones appears only after its second has passed, so it
        // needs a longer wait than the callbacks.
        counted = WaitUntil([&] { return tap->Count("lines left out") >= 1; }, 5s);
        out = tap->Text();
        printed = tap->Count("Received PONG from server\n");
    }
    ASSERT_TRUE(all_seen) << seen;
    ASSERT_TRUE(counted) << out.substr(0, 500);
    // Forty allows the flood to straddle two seconds with twenty lines in each.
    EXPECT_LE(printed, 40u) << "at most twenty in each second the flood spans";
    std::size_t left_out = 0;
    // Adds up the number that follows each "... " marker; at + 4 skips the marker's four
    // characters, and stoul stops at the first non-digit. If twenty pongs were printed, the
    // summaries must account for the other 280.
    for (std::size_t at = out.find("... "); at != std::string::npos; at = out.find("... ", at + 1))
        left_out += std::stoul(out.substr(at + 4));
    EXPECT_EQ(printed + left_out, static_cast<std::size_t>(kPongs)) << out.substr(0, 2000);
}

TEST(Socket, UpgradeAnswerIsReadUpToItsBoundsOnly) {
    // answer is the opening of the peer's reply, and flood_unit is the piece it goes on repeating
    // after that.
    struct Case {
        const char* what;
        std::string answer, flood_unit, error;
    };
    // The first case announces 8,000,000 bytes, the second never sends its final chunk, and the
    // third never ends a header line. Each needs a bound on the client's side to stop it.
    const Case cases[] = {
        {"a refusal with a large body", "HTTP/1.1 200 OK\r\nContent-Length: 8000000\r\n\r\n", "x",
         "handshake: body limit exceeded"},
        {"a refusal with an endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n",
         "handshake: body limit exceeded"},
        {"a head that never ends", "HTTP/1.1 101 Switching Protocols\r\nX-Pad: ", "p", "handshake: header limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWsPeer peer({c.answer, "", c.flood_unit});
        Recorder rec;  // outlives the loop, whose callbacks write to it
        LoopSocket ls;
        rec.Install(ls.s);
        ls.s.Url = peer.Url();
        testing::internal::CaptureStdout();
        ls.Connect();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ls.Open());
        ASSERT_EQ(rec.Get(rec.connect_errors), std::vector<std::string>{c.error});
        EXPECT_EQ(out, "Error while connection to server " + c.error + "\n");
        // The limit is 1,048,576 bytes. It leaves room for data held in socket buffers but is well
        // below the 8,000,000 announced in the first case.
        EXPECT_LT(peer.Flooded(30s), std::size_t{1} << 20) << "the client read on past the bound";
        EXPECT_TRUE(peer.WaitOpen(0, 5s));
    }
}

TEST(Socket, AHeaderTooLargeForTheProtocolLayerFailsThatDialOnly) {
    FakeWsServer server;
    Recorder rec;  // outlives the loop, whose callbacks write to it
    LoopSocket ls;
    rec.Install(ls.s);
    ls.s.Url = server.Url();
    // A 70,000-byte value makes building the request fail, and that must surface as an ordinary
    // dial error through both the callback and standard output.
    SetHeader(ls.s.RequestHeader, "auth", std::string(70000, 'k'));
    testing::internal::CaptureStdout();
    ls.Connect();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error while connection to server handshake: field value too large\n");
    EXPECT_EQ(rec.Get(rec.connect_errors), std::vector<std::string>{"handshake: field value too large"});
    EXPECT_FALSE(ls.Open());
    // The socket dials on as usual.
    SetHeader(ls.s.RequestHeader, "auth", "k");
    ls.Connect();
    ASSERT_TRUE(ls.Open());
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    // One handshake in total: the oversized request never reached the server, and the second dial
    // used the same socket with a short value.
    EXPECT_EQ(server.Handshakes().size(), 1u);
}

// A peer that keeps its TCP connection open whatever the closing handshake asks: the connection is
// dropped within a second of the close, and a close the protocol layer began itself ends as a read
// error, so that the owner redials.
TEST(Socket, EveryCloseGetsAtMostASecond) {
    // read_error selects which of the recorder's lists must receive the single report for that
    // case.
    struct Case {
        const char* what;
        std::string frames;
        bool read_error;  // else the peer's close frame was reported
    };
    // The close payload is written as two adjacent literals because the b of bye is a hex digit
    // and would otherwise be read as part of the escape before it. The code bytes are again 4001.
    const Case cases[] = {
        {"a text that is not UTF-8 (1007)", ScriptedWsPeer::Frame(1, "\xff\xfe"), true},
        {"a reserved opcode (1002)", ScriptedWsPeer::Frame(3, "x"), true},
        {"the peer's close frame, never followed by its end", ScriptedWsPeer::Frame(8, "\x0f\xa1" "bye"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedWsPeer peer({"", c.frames, ""});
        Recorder rec;  // outlives the loop, whose callbacks write to it
        LoopSocket ls;
        rec.Install(ls.s);
        ls.s.Url = peer.Url();
        testing::internal::CaptureStdout();  // the close's own lines; checks print after it
        ls.Connect();
        const bool dropped = peer.WaitOpen(0, 5s);
        // Picks the list by case and waits for exactly one entry. The result is stored because
        // standard output is still captured at this point.
        const bool ended = WaitUntil([&] { return rec.Get(c.read_error ? rec.read_errors : rec.disconnects).size() == 1; });
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(dropped) << "the connection was never dropped";
        EXPECT_TRUE(ended);
        const std::string sent = peer.Received(0);
        // Two bytes are the smallest possible frame header. This also has to be an ASSERT, because
        // sent[0] is read next.
        ASSERT_GE(sent.size(), 2u);
        // 0x88 is the final-fragment bit 0x80 plus opcode 8, a close frame. The cast matters where
        // char is signed, since the byte would then compare as -120.
        EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0x88) << "a close frame went first";
        EXPECT_TRUE(WaitUntil([&] { return ls.s.Settled(); }));
    }
    // Our own close, to the same peer.
    ScriptedWsPeer peer({"", "", ""});
    LoopSocket ls;
    ls.s.Url = peer.Url();
    ls.Connect();
    ASSERT_TRUE(ls.Open());
    // The scripted peer sends no close frame in reply, so the socket has to drop the connection
    // and settle on its own time limit.
    ls.On([&] { ls.s.Close(); });
    EXPECT_TRUE(peer.WaitOpen(0, 5s));
    EXPECT_TRUE(WaitUntil([&] { return ls.s.Settled(); }));
}

}  // namespace
}  // namespace lokmar::cloud
