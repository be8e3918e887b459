/*
 * Runs HttpGetNow and QueryEscape, the network cases over real loopback sockets. Ordinary
 * exchanges go to a FakeHttpServer, whose record of requests also proves what was never sent;
 * malformed, endless or silent answers come from a ScriptedPeer. Requests that might hang go
 * through GetWithin, which bounds the wait. The checks on HttpOutcome share one convention: status
 * stays 0 until a whole head has been read, body_error marks a failure after that point, and a
 * failed answer leaves body empty, even if part of it had arrived.
 */
#include "cloud/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar::cloud {
namespace {

using namespace lokmar::test;

// A loopback server that reads each request's head and then sends exactly the bytes it was given,
// for answers the fake cloud never makes: chunked, cut short, or none at all. After the answer it
// closes the connection, or holds it open (reading nothing) until it is destroyed. With a flood unit,
// it goes on after the answer sending that unit again and again, up to kFloodCap bytes or until the
// client has gone: an answer that never ends.
class ScriptedPeer {
public:
    // 8 MiB, four times the 2 MiB that the flood test tolerates, so a client that reads without a
    // bound is told apart clearly, yet the flood still ends by itself.
    static constexpr std::size_t kFloodCap = 8u << 20;

    // The socket is bound and listening before the thread starts and before the constructor
    // returns, so a client may connect at once: the kernel queues it even if Serve has not reached
    // accept yet.
    ScriptedPeer(std::string answer, bool hold, std::string flood_unit = "")
        : answer_(std::move(answer)), hold_(hold), flood_unit_(std::move(flood_unit)) {
        listen_fd_ = BindLoopback(&port_);
        ::listen(listen_fd_, 8);
        // Started last, because Serve reads listen_fd_ and the other members without waiting for
        // the constructor to end.
        thread_ = std::thread([this] { Serve(); });
    }
    // Two places can block the thread while no client is active, and each needs its own wake-up:
    // stop_ with the notify releases a held connection, and the shutdown makes a blocked accept
    // fail. The descriptor is closed only after the join, so its number cannot be reused while
    // Serve may still pass it to accept.
    ~ScriptedPeer() {
        {
            // Set under the lock, so the change cannot fall between the waiter's test of stop_ and
            // its going to sleep, which would lose the notification.
            std::lock_guard l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    // The scheme is only text here: the peer speaks no TLS, so "https" gives a client whose
    // handshake is never answered.
    std::string Url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + "/hub/getKey";
    }
    // The request heads received so far, in order.
    std::vector<std::string> Requests() const {
        std::lock_guard l(mu_);
        return requests_;
    }
    // Once the flood has ended: how many of its bytes the client's side took (at most a few socket
    // buffers more than the client read). SIZE_MAX when it has not ended in time.
    std::size_t Flooded() const {
        // Shares cv_ with the wait on stop_, so the predicate is what tells the two events apart.
        // Returning SIZE_MAX on a timeout makes an upper-bound check on the result fail rather
        // than pass.
        std::unique_lock l(mu_);
        if (!cv_.wait_for(l, 30s, [this] { return flood_over_; })) return SIZE_MAX;
        return flooded_;
    }

private:
    // Serves one connection at a time, on the one thread; with hold_ set, the first connection
    // occupies it until destruction. A failing accept is the way out of the loop.
    void Serve() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::string head;
            ReadHttpHead(fd, &head);  // a head cut short is recorded as it came
            {
                // The head is recorded before the answer is written or the connection closed, so a
                // client that has seen either can be checked against Requests() without waiting.
                std::lock_guard l(mu_);
                requests_.push_back(head);
            }
            WriteAll(fd, answer_);
            if (!flood_unit_.empty()) Flood(fd);
            if (hold_) {
                std::unique_lock l(mu_);
                // Returns at once if the destructor has already set stop_, so a late arrival here
                // does not block the join.
                cv_.wait(l, [this] { return stop_; });
            }
            ::close(fd);
        }
    }

    // Sends whole pieces until the cap is reached or a write fails because the client has closed.
    // Only pieces written in full are counted, so the total can fall short of the bytes sent by
    // less than one piece.
    void Flood(int fd) {
        // A small send buffer keeps what the kernel holds for the client close to what it read.
        const int small = 16384;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // Repeats the unit up to at least 16 KiB so that a one-byte unit does not cost one system
        // call per byte. The 10-byte "X-Pad: p\r\n" is repeated 1639 times, giving 16390 bytes;
        // units are never split.
        std::string piece;
        while (piece.size() < 16384) piece += flood_unit_;
        std::size_t sent = 0;
        while (sent < kFloodCap && WriteAll(fd, piece)) sent += piece.size();
        // Taken only after the last write: holding it while sending would block Requests() and the
        // destructor for as long as the client is slow.
        std::lock_guard l(mu_);
        flooded_ = sent;
        flood_over_ = true;
        cv_.notify_all();
    }

    // This and the next two members are constant, so the serving thread reads them without the
    // lock.
    const std::string answer_;
    const bool hold_;
    const std::string flood_unit_;
    // mu_ guards flooded_, flood_over_, stop_ and requests_, which are shared between the serving
    // thread and the test. listen_fd_ and port_ need no lock, since they are set before the thread
    // starts and not changed afterwards.
    std::size_t flooded_ = 0;
    bool flood_over_ = false;
    int listen_fd_ = -1;
    int port_ = 0;
    // Mutable, like cv_, because the const readers Requests() and Flooded() must lock and wait.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Sets an environment variable (or removes it for an empty value) while it lives.
class ScopedEnv {
public:
    // The old value is copied before the change, since setenv may invalidate the pointer that
    // getenv returned. The environment belongs to the whole process, so no other thread should be
    // using it while this object is built or destroyed.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Kept as a pointer, not a copy, so the name must outlive the object; a string literal does.
    const char* name_;
    // Empty when the variable did not exist, which is different from its being set to "": the
    // destructor removes it in the first case and restores the empty value in the second.
    std::optional<std::string> saved_;
};

// The request on a thread of its own, so that a client that never gives up fails the test instead
// of hanging it.
HttpOutcome GetWithin(const std::string& url, const HttpTimeouts& timeouts, const std::map<std::string, std::string>& headers = {}) {
    // Capturing by reference is sound only because this function does not return before the thread
    // has finished.
    auto pending = std::async(std::launch::async, [&] { return HttpGetNow(url, headers, timeouts); });
    if (pending.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the request did not end";
        // Returning is no way out either: the destructor of a future from std::async waits for its
        // task, so the hang would simply move there.
        std::abort();  // the thread still uses this frame's arguments
    }
    return pending.get();
}

// Builds a full chunked answer, with sizes in hexadecimal: {"hello", " world"} becomes
// "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" after the head. Chunks must not be empty, because a
// size of 0 would end the body early.
std::string Chunked(const std::vector<std::string>& chunks) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (const auto& c : chunks) {
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size + c + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A head of exactly `size` bytes, up to and with its blank line, announcing a body of 2 bytes.
std::string HeadOfSize(std::size_t size) {
    // This start is 43 bytes and the closing line breaks are 4, so a size of 8192 takes 8145 bytes
    // of padding. A size below 47 would wrap the unsigned subtraction.
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// Tests both sides of the limit: 65536 bytes are read and 65537 are refused. The status is 200
// even for a refused body, because the head had been read by then.
TEST(HttpClient, AnswerBodyIsReadUpTo64KiB) {
    FakeHttpServer server;
    struct Case {
        std::size_t size;
        bool read;
    };
    for (const Case tc : {Case{0, true}, Case{65536, true}, Case{65537, false}, Case{1 << 20, false}}) {
        SCOPED_TRACE(tc.size);
        server.Route("/hub/getKey", {{200, std::string(tc.size, 'k')}});
        const HttpOutcome r = HttpGetNow(server.BaseUrl() + "/hub/getKey", {});
        EXPECT_EQ(r.status, 200);
        if (tc.read) {
            EXPECT_EQ(r.error, "");
            EXPECT_FALSE(r.body_error);
            EXPECT_EQ(r.body.size(), tc.size);
        } else {
            EXPECT_EQ(r.error, "answer body over 65536 bytes");
            EXPECT_TRUE(r.body_error) << "the answer began: its body is what failed";
            EXPECT_EQ(r.body, "");
        }
    }
}

// A line break in a header or URL would let its text add header lines of its own to the request.
// Each case must fail with status 0, and the error must not repeat the header's value.
TEST(HttpClient, HeaderOrUrlWithLineBreakOrNulIsNeverSent) {
    FakeHttpServer server;
    server.Route("/hub/getShardUrl", {{200, "wss://shard"}});
    const std::string url = server.BaseUrl() + "/hub/getShardUrl";
    struct Case {
        std::string what, url;
        std::map<std::string, std::string> headers;
    };
    // The strings with a NUL are built with an explicit length (8 and 4 bytes); built from the
    // bare literal they would end at the NUL and test nothing.
    const Case cases[] = {
        {"CR LF in a value", url, {{"auth", "secret\r\nX-Injected: 1"}}},
        {"LF in a value", url, {{"auth", "secret\nX-Injected: 1"}}},
        {"CR in a value", url, {{"auth", "secret\rX"}}},
        {"NUL in a value", url, {{"auth", std::string("secret\0X", 8)}}},
        {"CR LF in a name", url, {{"X-A\r\nX-Injected", "v"}}},
        {"CR LF in the URL", url + "?a=1\r\nX-Injected: 1", {}},
        {"LF in the URL", url + "?a=1\nX-Injected: 1", {}},
        {"NUL in the URL", url + std::string("?a\0b", 4), {}},
    };
    for (const auto& tc : cases) {
        const HttpOutcome r = HttpGetNow(tc.url, tc.headers);
        EXPECT_NE(r.error, "") << tc.what;
        EXPECT_FALSE(r.body_error) << tc.what;
        EXPECT_EQ(r.status, 0) << tc.what;
        EXPECT_EQ(r.error.find("secret"), std::string::npos) << "a header value is never quoted: " << r.error;
    }
    // Each refused request returned before anything was sent; a clean one is the only one to arrive.
    EXPECT_EQ(HttpGetNow(url, {{"auth", "k"}}).body, "wss://shard");
    ASSERT_TRUE(server.WaitRequests(1, 5s));
    EXPECT_EQ(server.Requests().size(), 1u);
}

// The 70000-byte value is refused while the request is being prepared, hence the "request: " error
// and status 0. The short request that follows shows that the failure does not carry over to later
// ones.
TEST(HttpClient, AHeaderTooLargeForTheProtocolLayerFailsThatRequestOnly) {
    FakeHttpServer server;
    server.Route("/hub/getShardUrl", {{200, "wss://shard"}});
    const std::string url = server.BaseUrl() + "/hub/getShardUrl";
    const HttpOutcome r = GetWithin(url, HttpTimeouts{}, {{"auth", std::string(70000, 'k')}});
    EXPECT_EQ(r.error, "request: field value too large");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.body_error);
    EXPECT_EQ(GetWithin(url, HttpTimeouts{}, {{"auth", "k"}}).body, "wss://shard");
    ASSERT_TRUE(server.WaitRequests(1, 5s));
    EXPECT_EQ(server.Requests().size(), 1u) << "the refused request never left";
}

TEST(HttpClient, ReadsEachKindOfAnswerOrFailsIt) {
    struct Case {
        const char* what;
        std::string answer;
        long status;
        std::string body;   // when read
        // "*" is used where the test requires a failure but does not fix its wording.
        std::string error;  // "" when read; "*" for any error
        bool body_error;
    };
    const std::string k32(32768, 'k');
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The pairs around a limit differ by one byte. A chunk line is counted without its line break:
    // "5;" and 1022 bytes of extension make exactly 1024, and 1023 make 1025. Likewise two chunks
    // of 32768 bytes fill the 65536 allowed, and one more "k" exceeds it.
    const Case cases[] = {
        {"chunked", Chunked({"hello", " world"}), 200, "hello world", "", false},
        {"chunked, exactly 64 KiB", Chunked({k32, k32}), 200, k32 + k32, "", false},
        {"chunked, over 64 KiB", Chunked({k32, k32, "k"}), 200, "", "answer body over 65536 bytes", true},
        {"chunked, one chunk over 64 KiB", Chunked({std::string(70000, 'k')}), 200, "", "answer body over 65536 bytes", true},
        {"length by close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nwss://shard", 200, "wss://shard", "", false},
        {"length by close, over 64 KiB", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + k32 + k32 + "k", 200, "",
         "answer body over 65536 bytes", true},
        {"declared length over 64 KiB, refused before its body", "HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n", 200,
         "", "answer body over 65536 bytes", true},
        {"status other than 200", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", 503, "busy", "", false},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "", "*", true},
        {"chunked, cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 200, "", "*", true},
        {"no answer at all", "", 0, "", "*", false},
        {"head of exactly 8 KiB", HeadOfSize(8192) + "ok", 200, "ok", "", false},
        {"head over 8 KiB", HeadOfSize(8193) + "ok", 0, "", "read: header limit exceeded", false},
        {"chunk line of exactly 1 KiB", chunked + "5;" + std::string(1022, 'e') + "\r\nhello\r\n0\r\n\r\n", 200, "hello", "", false},
        {"chunk line over 1 KiB", chunked + "5;" + std::string(1023, 'e') + "\r\nhello\r\n0\r\n\r\n", 200, "",
         "answer chunk line over 1024 bytes", true},
        {"later chunk line over 1 KiB", chunked + "5\r\nhello\r\n1;" + std::string(1023, 'e') + "\r\n!\r\n0\r\n\r\n", 200,
         "", "answer chunk line over 1024 bytes", true},
        {"last chunk line over 1 KiB", chunked + "5\r\nhello\r\n0;" + std::string(1023, 'e') + "\r\n\r\n", 200, "",
         "answer chunk line over 1024 bytes", true},
        {"not HTTP", "hello there\r\n\r\n", 0, "", "*", false},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 0, "", "*", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Not held open: the close is what ends a "length by close" body, and what makes the
        // cut-short answers end early instead of running into a deadline.
        ScriptedPeer peer(c.answer, false);
        const HttpOutcome r = GetWithin(peer.Url(), HttpTimeouts{});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body_error, c.body_error);
        if (c.error == "*") {
            EXPECT_NE(r.error, "");
        } else {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(r.body, c.body);
        // Exactly one request, even after a failure: the client must not retry by itself.
        EXPECT_EQ(peer.Requests().size(), 1u);
    }
}

// A peer that never ends its head, a chunk-size line or the trailer: the answer is given up once
// its bound is passed, long before the peer runs out of bytes, and never held whole.
TEST(HttpClient, AnswerThatNeverEndsAHeadOrAChunkLineFailsAtItsBound) {
    struct Case {
        const char* what;
        std::string answer, flood_unit;
        long status;
        std::string error;
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string head_error = "read: header limit exceeded";
    const std::string line_error = "answer chunk line over 1024 bytes";
    // In "chunk size digits" the zeros never add up to more than 0, so no check on the size's
    // value could stop them; only the bound on the line's length can. The trailer falls under that
    // same bound and gives the same error.
    const Case cases[] = {
        {"one header line", "HTTP/1.1 200 OK\r\nX-Pad: ", "p", 0, head_error},
        {"header lines", "HTTP/1.1 200 OK\r\n", "X-Pad: p\r\n", 0, head_error},
        {"first chunk's extension", chunked + "5;", "e", 200, line_error},
        {"later chunk's extension", chunked + "5\r\nhello\r\n5;", "e", 200, line_error},
        {"chunk size digits", chunked, "0", 200, line_error},
        {"trailer", chunked + "5\r\nhello\r\n0\r\n", "X-Pad: p\r\n", 200, line_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(c.answer, false, c.flood_unit);
        const HttpOutcome r = GetWithin(peer.Url(), HttpTimeouts{});
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, c.status);
        // An unfinished head leaves no status, so the failure counts against the body only when
        // the status line and headers came through.
        EXPECT_EQ(r.body_error, c.status != 0);
        EXPECT_EQ(r.body, "");
        // A client that kept reading would let the flood run to 8 MiB, and a flood that never
        // ended reports SIZE_MAX; both fail this check.
        EXPECT_LT(peer.Flooded(), std::size_t{2} << 20) << "the client went on reading an answer past its bound";
    }
}

// Each case pairs a 300 ms deadline with one of 30 s, so the error text shows which of them fired.
// The first covers connecting and the TLS handshake, the second the wait for the answer.
TEST(HttpClient, DeadlinesEndARequestThatHangs) {
    struct Case {
        const char* what;
        std::string scheme, answer;
        HttpTimeouts timeouts;
        std::string error;
        long status;
        bool body_error;
    };
    const Case cases[] = {
        {"accepted, never answered", "http", "", {30s, 300ms}, "timed out", 0, false},
        {"head sent, body never ends", "http", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", {30s, 300ms},
         "timed out", 200, true},
        {"chunked body never ends", "http", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         {30s, 300ms}, "timed out", 200, true},
        {"TLS handshake never answered", "https", "", {300ms, 30s}, "connect timed out", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held open, so that the end of the stream cannot finish the request before the deadline
        // does.
        ScriptedPeer peer(c.answer, true);
        const HttpOutcome r = GetWithin(peer.Url(c.scheme), c.timeouts);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body_error, c.body_error);
        EXPECT_EQ(r.body, "");
    }
}

// Separates the two checks on a certificate: with another authority's file the name is right but
// the issuer unknown, while with elsewhere.ca_cert the issuer is known and only the name or
// address is wrong. Either must fail in the handshake.
TEST(HttpClient, HttpsNeedsTheIssuingAuthorityAndAMatchingName) {
    TempDir dir;
    const TlsFiles local = MakeTestPki(dir / "local");
    const TlsFiles elsewhere = MakeTestPki(dir / "elsewhere", "cloud.example");
    const TlsFiles stranger = MakeTestPki(dir / "stranger");
    FakeHttpServer local_server(true, local);
    FakeHttpServer elsewhere_server(true, elsewhere);
    for (FakeHttpServer* s : {&local_server, &elsewhere_server}) s->Route("/hub/getKey", {{200, "key"}});
    const auto url = [](const std::string& host, const FakeHttpServer& s) {
        return "https://" + host + ":" + std::to_string(s.port()) + "/hub/getKey";
    };
    struct Case {
        const char* what;
        std::string ca, url;
        bool ok;
    };
    const Case cases[] = {
        {"trusted authority, by name", local.ca_cert, url("localhost", local_server), true},
        {"trusted authority, by address", local.ca_cert, url("127.0.0.1", local_server), true},
        {"another authority", stranger.ca_cert, url("localhost", local_server), false},
        {"system store only", "", url("localhost", local_server), false},
        {"certificate for another name", elsewhere.ca_cert, url("localhost", elsewhere_server), false},
        {"certificate without this address", elsewhere.ca_cert, url("127.0.0.1", elsewhere_server), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // OpenSSL takes its default certificate file from this variable. It has to be set before
        // the request and differs per case, so the client must not keep the authorities it loaded
        // for an earlier one. An empty value removes the variable, leaving the system's own store.
        ScopedEnv env("SSL_CERT_FILE", c.ca);
        const HttpOutcome r = GetWithin(c.url, HttpTimeouts{5s, 10s});
        if (c.ok) {
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "key");
        } else {
            // Position 0 means that the error starts with this prefix; the detail after it is not
            // fixed.
            EXPECT_EQ(r.error.rfind("tls handshake: ", 0), 0u) << r.error;
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(r.body_error);
        }
    }
    // A refused peer never saw the request.
    EXPECT_EQ(local_server.Requests().size(), 2u);
    EXPECT_EQ(elsewhere_server.Requests().size(), 0u);
}

// The server name extension travels unencrypted in the client's first message, so a plain search
// of the recorded bytes finds it. The extension is defined for host names, not for literal
// addresses.
TEST(HttpClient, TlsHelloNamesTheHostButNeverAnAddress) {
    struct Case {
        const char* host;
        bool named;
    };
    for (const Case c : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
        SCOPED_TRACE(c.host);
        ScriptedPeer peer("", true);  // records the client's hello, never answers it
        const HttpOutcome r = GetWithin(peer.Url("https", c.host), HttpTimeouts{300ms, 30s});
        EXPECT_EQ(r.error, "connect timed out");
        // The peer may still be reading the hello when the client gives up, so the record can
        // appear slightly after the error.
        ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() == 1; }));
        const std::string hello = peer.Requests()[0];
        // Without this, an empty record would pass the check that the address is absent.
        ASSERT_FALSE(hello.empty());
        EXPECT_EQ(hello.find(c.host) != std::string::npos, c.named);
    }
}

// The target must arrive with its escapes untouched (%2F is not decoded) and without the fragment,
// which is not part of a request. The Host header carries the port as well, as the comparison with
// the base URL shows.
TEST(HttpClient, SendsTheTargetHostAndHeadersAsGiven) {
    FakeHttpServer server;
    server.Route("/hub/getKey", {{200, "k"}});
    const std::string base = server.BaseUrl();
    const HttpOutcome r =
        GetWithin(base + "/hub/getKey?hubid=a%2Fb&siteid=s#ignored", HttpTimeouts{}, {{"auth", "k1"}, {"x-hub-id", "h"}, {"x-empty", ""}});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "k");
    ASSERT_TRUE(server.WaitRequests(1, 5s));
    const HttpExchange req = server.Requests().at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/hub/getKey?hubid=a%2Fb&siteid=s");
    EXPECT_EQ(req.Header("host"), base.substr(std::string("http://").size()));
    EXPECT_EQ(req.Header("auth"), "k1");
    EXPECT_EQ(req.Header("x-hub-id"), "h");
    // Presence is checked apart from the value, since a header with an empty value must still be
    // sent.
    EXPECT_TRUE(req.Has("X-Empty"));
    EXPECT_EQ(req.Header("x-empty"), "");
    for (const auto& [name, value] : req.headers) {
        // The names were given in lower case, so finding one unchanged means that it was not put
        // into canonical form on the way out.
        if (name == "auth" || name == "x-hub-id" || name == "x-empty") ADD_FAILURE() << "name not canonical: " << name;
    }
}

// The rejected URLs cover other schemes, a missing scheme or host, a single slash, user
// information, ports that are out of range, zero or not a number, and an unclosed bracket. Many
// point at the live server, so the final count of 2 shows that none of them was requested after
// all.
TEST(HttpClient, OnlyWellFormedHttpAndHttpsUrlsAreRequested) {
    FakeHttpServer server;
    server.Route("/x", {{200, "ok"}});
    const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
    for (const std::string& url : {"ftp://" + hostport + "/x", "ws://" + hostport + "/x", "HTTP:/" + hostport + "/x",
                                   hostport + "/x", std::string("http://"), std::string("http:///x"), "http://:" + std::to_string(server.port()) + "/x",
                                   "http://user:pw@" + hostport + "/x", std::string("http://127.0.0.1:99999/x"),
                                   std::string("http://127.0.0.1:0/x"), "http://" + hostport + "x/x", std::string("http://[::1/x")}) {
        SCOPED_TRACE(url);
        const HttpOutcome r = GetWithin(url, HttpTimeouts{});
        EXPECT_NE(r.error, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.body_error);
    }
    // The scheme's case does not matter.
    EXPECT_EQ(GetWithin("http://" + hostport + "/x", HttpTimeouts{}).body, "ok");
    EXPECT_EQ(GetWithin("HTTP://" + hostport + "/x", HttpTimeouts{}).body, "ok");
    ASSERT_TRUE(server.WaitRequests(2, 5s));
    EXPECT_EQ(server.Requests().size(), 2u);
}

// The port comes from FreeLoopbackPort and nothing here listens on it, so the system refuses the
// connection and its error text follows the "connect: " prefix.
TEST(HttpClient, RefusedConnectionIsAnError) {
    const HttpOutcome r = GetWithin("http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/hub/getKey", HttpTimeouts{});
    EXPECT_EQ(r.error, "connect: Connection refused");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.body_error);
}

// Escaping works byte by byte with upper-case hexadecimal: a space becomes %20, not "+", and the
// two UTF-8 bytes of one accented letter become two escapes. The bytes 0x7f and 0xff check the
// upper range, where a signed char would be negative, and the NUL checks that the input's length
// is used.
TEST(HttpClient, QueryEscapeKeepsOnlyUnreservedCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"h/1?x=&y#z+%", "h%2F1%3Fx%3D%26y%23z%2B%25"},
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(QueryEscape(in), out) << in;
}

}  // namespace
}  // namespace lokmar::cloud
