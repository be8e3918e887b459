#include "util/name_lookup.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <future>
#include <optional>

namespace lokmar {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Runs the loop until `cond` holds; false if `limit` passes first.
bool RunUntil(net::io_context& loop, const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop.restart();
        loop.run_one_for(50ms);
    }
    return true;
}

std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}
std::size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }
std::size_t Threads() { return CountEntries("/proc/self/task"); }

// A name server on a loopback port, served by the test's own loop: it counts the queries it gets
// and answers each as its mode says, with an answer written here byte by byte.
class FakeNameServer {
public:
    enum class Mode {
        Silent,      // reads every query, answers none
        NoSuchName,  // NXDOMAIN to every query
        Answer,      // one A record with `address` to an A query; no records to any other type
    };

    FakeNameServer(net::io_context& loop, Mode mode, net::ip::address_v4 address = {})
        : socket_(loop, udp::endpoint(net::ip::address_v4::loopback(), 0)), mode_(mode), address_(address) {
        Receive();
    }

    std::string servers() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
    int queries() const { return queries_; }

private:
    void Receive() {
        socket_.async_receive_from(net::buffer(query_), peer_, [this](boost::system::error_code ec, std::size_t n) {
            if (ec) return;
            ++queries_;
            if (mode_ != Mode::Silent) {
                const std::string answer = AnswerTo(std::string(query_.data(), n));
                if (!answer.empty()) socket_.send_to(net::buffer(answer), peer_, 0, ec);
            }
            Receive();
        });
    }

    std::string AnswerTo(const std::string& q) const {
        // Header (12 bytes), then one question: labels up to the root's empty one, type, class.
        std::size_t at = 12;
        while (at < q.size() && q[at] != 0) at += 1 + static_cast<unsigned char>(q[at]);
        at += 1 + 4;
        if (at > q.size()) return "";
        const bool a_query = q[at - 4] == 0 && q[at - 3] == 1;
        const bool with_record = mode_ == Mode::Answer && a_query;
        std::string r;
        r += q.substr(0, 2);                                         // the query's id
        r += static_cast<char>(0x80 | (q[2] & 0x79));                // an answer; opcode and RD kept
        r += static_cast<char>(mode_ == Mode::NoSuchName ? 0x83 : 0x80);  // RA; NXDOMAIN or no error
        r += std::string("\0\1\0", 3) + static_cast<char>(with_record ? 1 : 0) + std::string(4, '\0');
        r += q.substr(12, at - 12);                                  // the question, as asked
        if (with_record) {
            r += std::string("\xc0\x0c\0\1\0\1\0\0\0\x3c\0\4", 12);  // the question's name, A, IN, 60 s
            const auto bytes = address_.to_bytes();
            r.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        return r;
    }

    udp::socket socket_;
    Mode mode_;
    net::ip::address_v4 address_;
    std::array<char, 1500> query_{};
    udp::endpoint peer_;
    int queries_ = 0;
};

// What reached a lookup's `done`, and how often.
struct Outcome {
    int calls = 0;
    std::optional<Result<Endpoints>> result;
    std::function<void(Result<Endpoints>)> Done() {
        return [this](Result<Endpoints> r) {
            ++calls;
            result.emplace(std::move(r));
        };
    }
};

TEST(NameLookup, LiteralAddressesAreTakenAsTheyAreWithoutAQuery) {
    for (const char* host : {"127.0.0.1", "192.0.2.7", "::1", "2001:db8::5"}) {
        SCOPED_TRACE(host);
        net::io_context loop;
        FakeNameServer server(loop, FakeNameServer::Mode::Silent);
        Outcome outcome;
        const auto lookup = StartLookup(loop, host, 8883, outcome.Done(), {server.servers()});
        EXPECT_EQ(outcome.calls, 0) << "answered inside StartLookup";
        ASSERT_TRUE(RunUntil(loop, [&] { return outcome.calls > 0; }));
        ASSERT_TRUE(outcome.result->ok()) << outcome.result->error();
        EXPECT_EQ(outcome.result->value(), Endpoints{tcp::endpoint(net::ip::make_address(host), 8883)});
        loop.restart();
        loop.poll();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(server.queries(), 0);
    }
}

TEST(NameLookup, LocalhostComesFromTheHostsFileWithoutAQuery) {
    net::io_context loop;
    FakeNameServer server(loop, FakeNameServer::Mode::Silent);
    Outcome outcome;
    const auto lookup = StartLookup(loop, "localhost", 443, outcome.Done(), {server.servers()});
    EXPECT_EQ(outcome.calls, 0) << "answered inside StartLookup";
    ASSERT_TRUE(RunUntil(loop, [&] { return outcome.calls > 0; }));
    ASSERT_TRUE(outcome.result->ok()) << outcome.result->error();
    ASSERT_FALSE(outcome.result->value().empty());
    for (const auto& endpoint : outcome.result->value()) {
        EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint;
        EXPECT_EQ(endpoint.port(), 443);
    }
    EXPECT_EQ(server.queries(), 0);
}

TEST(NameLookup, TakesTheNameServersAnswer) {
    struct Case {
        FakeNameServer::Mode mode;
        const char* host;
        std::string error;  // empty: resolves to 192.0.2.45
    } cases[] = {
        {FakeNameServer::Mode::Answer, "door.test", ""},
        {FakeNameServer::Mode::NoSuchName, "nothing.invalid", "lookup nothing.invalid: Domain name not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        net::io_context loop;
        FakeNameServer server(loop, c.mode, net::ip::make_address_v4("192.0.2.45"));
        Outcome outcome;
        std::shared_ptr<NameLookup> lookup;
        // Dropping the handle from inside its own `done` is how callers finish with it.
        lookup = StartLookup(loop, c.host, 8443, [&, record = outcome.Done()](Result<Endpoints> r) {
            lookup.reset();
            record(std::move(r));
        }, {server.servers()});
        ASSERT_TRUE(RunUntil(loop, [&] { return outcome.calls > 0; }));
        EXPECT_GE(server.queries(), 1);
        if (c.error.empty()) {
            ASSERT_TRUE(outcome.result->ok()) << outcome.result->error();
            EXPECT_EQ(outcome.result->value(), Endpoints{tcp::endpoint(net::ip::make_address("192.0.2.45"), 8443)});
        } else {
            ASSERT_FALSE(outcome.result->ok());
            EXPECT_EQ(outcome.result->error(), c.error);
        }
        loop.restart();
        loop.poll();
        EXPECT_EQ(outcome.calls, 1);
    }
}

// The resolver's own time-outs run on the loop's timer: with no timer, nothing would ever wake a
// lookup whose server stays silent.
TEST(NameLookup, ASilentServerTimesOutOnTheLoop) {
    net::io_context loop;
    FakeNameServer server(loop, FakeNameServer::Mode::Silent);
    Outcome outcome;
    LookupOptions options{server.servers(), 100ms, 1};
    const auto lookup = StartLookup(loop, "slow.test", 443, outcome.Done(), options);
    ASSERT_TRUE(RunUntil(loop, [&] { return outcome.calls > 0; }));
    ASSERT_FALSE(outcome.result->ok());
    EXPECT_EQ(outcome.result->error(), "lookup slow.test: Timeout while contacting DNS servers");
    EXPECT_GE(server.queries(), 1);
}

// A stop must not wait for a name server that never answers: the lookup runs on no thread of its
// own, and cancelling or dropping it leaves nothing on the loop and no socket open.
TEST(NameLookup, CancelOrDropEndsALookupAtOnce) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "cancelled");
        auto loop = std::make_unique<net::io_context>();
        std::optional<FakeNameServer> server;
        server.emplace(*loop, FakeNameServer::Mode::Silent);
        const std::size_t descriptors = OpenDescriptors();
        const std::size_t threads = Threads();
        Outcome outcome;
        auto lookup = StartLookup(*loop, "silent.test", 443, outcome.Done(), {server->servers()});
        ASSERT_TRUE(RunUntil(*loop, [&] { return server->queries() > 0; }));
        EXPECT_EQ(Threads(), threads);
        if (drop)
            lookup.reset();
        else
            lookup->Cancel();
        EXPECT_EQ(OpenDescriptors(), descriptors);
        server.reset();
        loop->restart();
        loop->poll();
        EXPECT_TRUE(loop->stopped()) << "the lookup left work on the loop";
        EXPECT_EQ(outcome.calls, 0);
        // Nothing to join: destroying the loop cannot wait for the lookup.
        auto destroyed = std::async(std::launch::async, [&] { loop.reset(); });
        EXPECT_EQ(destroyed.wait_for(10s), std::future_status::ready);
        destroyed.wait();
        if (lookup) lookup->Cancel();  // a cancelled handle holds nothing of the loop's
        EXPECT_EQ(outcome.calls, 0);
    }
}

TEST(NameLookup, CancelAfterDoneAndTwiceIsHarmless) {
    net::io_context loop;
    Outcome outcome;
    const auto lookup = StartLookup(loop, "127.0.0.1", 80, outcome.Done());
    ASSERT_TRUE(RunUntil(loop, [&] { return outcome.calls > 0; }));
    lookup->Cancel();
    lookup->Cancel();
    EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
}  // namespace lokmar
