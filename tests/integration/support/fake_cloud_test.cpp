// The fake cloud against plain Beast clients: what the daemon's own tests take from it must hold.
#include "fake_cloud.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <ostream>
#include <regex>

#include "test_support.h"

namespace lokmar::test {

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of frames
// fails. It has to be in the namespace of WsFrame for that. PrintToString escapes bytes that can't
// be printed.
[[maybe_unused]] static void PrintTo(const WsFrame& f, std::ostream* os) {
    *os << "{" << f.opcode << ", " << ::testing::PrintToString(f.data) << "}";
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Runs one asynchronous client step on the test thread; a step still running after `limit`
// reports beast::error::timeout, so a server that never answers fails a test instead of hanging it.
struct Driver {
    // Runs only inside Step, on the calling thread. Between steps nothing moves: no ping is
    // answered and no data is taken in.
    net::io_context ioc;

    // `initiate` gets the completion handler and starts one operation with it. The handler takes
    // any further arguments and drops them, so connects, handshakes, reads and writes all fit.
    template <class Initiate>
    beast::error_code Step(Initiate&& initiate, std::chrono::milliseconds limit = 5s) {
        // Shared with the handler because an operation that ran out of time stays pending. Its
        // handler may still run in a later Step, when a plain local variable would be gone.
        auto result = std::make_shared<std::optional<beast::error_code>>();
        initiate([result](beast::error_code ec, auto&&...) { *result = ec; });
        // A context that ran out of work stays stopped, and without this the next step would
        // return at once and look like a timeout.
        ioc.restart();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // One operation may take several handlers, so the loop goes on until its own result is
        // there. A return of 0 means that the deadline passed or no work was left.
        while (!*result && ioc.run_one_until(deadline) > 0) {
        }
        return result->value_or(beast::error::timeout);
    }
};

struct Url {
    std::string host, port, target;
};

Url ParseUrl(const std::string& url) {
    static const std::regex re(R"(^(wss?|https?)://([^:/]+):(\d+)(/.*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, re)) throw std::invalid_argument("bad url " + url);
    return {m[2], m[3], m[4].matched ? m[4].str() : "/"};
}

struct ClientOptions {
    std::string verify_host;  // name checked in the server's certificate; the URL's host if empty
    // Set on the upgrade request, in this order; a later entry replaces an earlier one of the same
    // name.
    HeaderList headers;
    bool deflate = false;
    // Bounds the WebSocket upgrade only; the connect and the TLS handshake before it keep Step's
    // own 5 s.
    std::chrono::milliseconds limit = 5s;
};

// Connects (and, with TLS, verifies the server against `ca_file` only).
template <class Stream>
beast::error_code Dial(Driver& d, Stream& stream, const Url& url, const ClientOptions& o) {
    tcp::resolver resolver(d.ioc);
    const auto endpoints = resolver.resolve(url.host, url.port);
    // Reaches the TCP stream under either kind of Stream, so one call serves both. Step's first
    // error ends the dial.
    if (auto ec = d.Step([&](auto h) { beast::get_lowest_layer(stream).async_connect(endpoints, h); })) return ec;
    // Left out at compile time for a plain TCP stream, which has no TLS handle or verify settings.
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        // The name may differ from the host that is dialled, which lets a test connect to one
        // address and check the certificate for another.
        const std::string name = o.verify_host.empty() ? url.host : o.verify_host;
        SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
        stream.set_verify_mode(ssl::verify_peer);
        // The check of the issuer comes from verify_peer, the check of the name from this
        // callback. Both must be set before the handshake, and either one failing makes it fail.
        stream.set_verify_callback(ssl::host_name_verification(name));
        return d.Step([&](auto h) { stream.async_handshake(ssl::stream_base::client, h); });
    }
    return {};
}

template <bool Tls>
class WsClient {
    using Layer = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    // Without a file no authority is loaded, so over TLS each server is refused.
    explicit WsClient(const std::string& ca_file = "") {
        if constexpr (Tls) {
            if (!ca_file.empty()) ctx_.load_verify_file(ca_file);
            ws = std::make_unique<websocket::stream<Layer>>(d_.ioc, ctx_);
        } else {
            ws = std::make_unique<websocket::stream<Layer>>(d_.ioc);
        }
    }

    // Connects, then upgrades. The options are set between the two because they shape the upgrade
    // request, and a new client is needed for another connection.
    beast::error_code Open(const std::string& url, const ClientOptions& o = {}) {
        const Url u = ParseUrl(url);
        if (auto ec = Dial(d_, ws->next_layer(), u, o)) return ec;
        websocket::permessage_deflate pmd;
        pmd.client_enable = o.deflate;
        ws->set_option(pmd);
        // The stream keeps this function after Open has returned, so it holds its own copy of the
        // headers.
        ws->set_option(websocket::stream_base::decorator([headers = o.headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // Beast calls this while a read is in progress, so pings fills up during Read and not when
        // the ping arrives.
        ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
        });
        // The response is filled in even when the server declines, so a test can read the refusing
        // status from it.
        return d_.Step([&](auto h) { ws->async_handshake(response, u.host + ":" + u.port, u.target, h); }, o.limit);
    }

    // The buffer only refers to `data`; the caller's string must stay alive until the step is
    // done. The text flag is set anew each time, so no message inherits the kind of the one
    // before.
    beast::error_code Write(const std::string& data, bool text = true, std::chrono::milliseconds limit = 5s) {
        ws->text(text);
        return d_.Step([&](auto h) { ws->async_write(net::buffer(data), h); }, limit);
    }
    beast::error_code Ping(const std::string& data) {
        return d_.Step([&](auto h) { ws->async_ping(websocket::ping_data(data), h); });
    }
    // Sends the close frame and waits for the server's own, so success means that the whole
    // closing handshake was made. The cast lets codes through that the enumeration has no name
    // for, such as 4002.
    beast::error_code Close(int code, const std::string& reason) {
        const websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
        return d_.Step([&](auto h) { ws->async_close(cr, h); });
    }
    // Answers pings and close frames on the way, as a reading client does.
    std::pair<beast::error_code, std::string> Read() {
        beast::flat_buffer buffer;
        const auto ec = d_.Step([&](auto h) { ws->async_read(buffer, h); });
        // On an error the text is whatever had arrived by then, so callers look at the error
        // first. Whether a message was text or binary is asked of the stream afterwards.
        return {ec, beast::buffers_to_string(buffer.data())};
    }

private:
    Driver d_;  // first, so that it outlives the stream
    // Built for both kinds of client but used with TLS only. It stands before the stream, which is
    // made from it.
    ssl::context ctx_{ssl::context::tls_client};

public:
    websocket::response_type response;
    std::vector<std::string> pings;  // received from the server
    std::unique_ptr<websocket::stream<Layer>> ws;
};

// Makes its requests one after another on the single connection that Open made; it never
// reconnects, so a connection closed by the server shows up as an error of the next Get.
template <bool Tls>
class HttpClient {
    using Stream = std::conditional_t<Tls, ssl::stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    explicit HttpClient(const std::string& ca_file = "") {
        if constexpr (Tls) {
            if (!ca_file.empty()) ctx_.load_verify_file(ca_file);
            stream_ = std::make_unique<Stream>(d_.ioc, ctx_);
        } else {
            stream_ = std::make_unique<Stream>(d_.ioc);
        }
    }

    beast::error_code Open(const std::string& base_url) {
        url_ = ParseUrl(base_url);
        return Dial(d_, *stream_, url_, {});
    }

    std::pair<beast::error_code, http::response<http::string_body>> Get(const std::string& target,
                                                                        bool keep_alive = true,
                                                                        std::chrono::milliseconds limit = 5s) {
        // 11 is Beast's way to write HTTP/1.1, where a connection stays open unless one side asks
        // otherwise.
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, url_.host + ":" + url_.port);
        req.set(http::field::user_agent, "lokmar-test");
        req.keep_alive(keep_alive);
        http::response<http::string_body> res;
        auto ec = d_.Step([&](auto h) { http::async_write(*stream_, req, h); });
        // The caller's limit covers the answer alone; sending the request has the default one. If
        // sending fails nothing is read, and the response goes back empty with that error.
        if (!ec) ec = d_.Step([&](auto h) { http::async_read(*stream_, buffer_, res, h); }, limit);
        return {ec, std::move(res)};
    }

private:
    Driver d_;
    ssl::context ctx_{ssl::context::tls_client};
    std::unique_ptr<Stream> stream_;
    // Kept between requests, because a read may take in bytes beyond the current response and the
    // next one must start with them.
    beast::flat_buffer buffer_;
    Url url_;
};

TEST(FakeCloudWs, RecordsTheUpgradeRequestAsReceived) {
    FakeWsOptions options;
    options.subprotocol = "lokmar.v1";
    FakeWsServer server(options);
    WsClient<false> client;
    ClientOptions dial;
    dial.headers = {{"X-Lokmar-Key", "k1"}, {"Sec-WebSocket-Protocol", "lokmar.v1"}};
    ASSERT_FALSE(client.Open(server.Url("/ws?hub=h1"), dial));
    EXPECT_EQ(client.response[http::field::sec_websocket_protocol], "lokmar.v1");
    ASSERT_TRUE(server.WaitConnections(1, 5s));

    const auto handshakes = server.Handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    const WsHandshake& hs = handshakes[0];
    EXPECT_EQ(hs.target, "/ws?hub=h1");
    // The lookup ignores case, as HTTP header names do, while the list of headers keeps the
    // spelling that was sent; the last check relies on that.
    EXPECT_EQ(hs.Header("x-lokmar-key"), "k1");
    EXPECT_EQ(hs.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(hs.Has("SEC-WEBSOCKET-KEY"));
    EXPECT_FALSE(hs.Has("Authorization"));
    // A missing header reads as an empty string, so only Has can tell it from one sent empty.
    EXPECT_EQ(hs.Header("Authorization"), "");
    const std::pair<std::string, std::string> as_sent{"X-Lokmar-Key", "k1"};
    EXPECT_NE(std::find(hs.headers.begin(), hs.headers.end(), as_sent), hs.headers.end());
}

TEST(FakeCloudWs, NegotiatesDeflateOnlyWhenBothSidesWantItAndRecordsWholeMessages) {
    struct Case {
        bool client_offers, server_accepts, negotiated;
    };
    // Larger than one frame, so that it arrives fragmented.
    const std::string big = std::string(20000, 'a') + "end";
    for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << "client offers " << c.client_offers << ", server accepts " << c.server_accepts);
        FakeWsOptions options;
        options.accept_deflate = c.server_accepts;
        FakeWsServer server(options);
        WsClient<false> client;
        ClientOptions dial;
        dial.deflate = c.client_offers;
        ASSERT_FALSE(client.Open(server.Url(), dial));
        ASSERT_TRUE(server.WaitConnections(1, 5s));
        EXPECT_EQ(server.DeflateNegotiated(0), c.negotiated);
        // The client's view must agree with the server's: the extension is named in the answer
        // only when it was really agreed on.
        EXPECT_EQ(client.response[http::field::sec_websocket_extensions].find("permessage-deflate") !=
                      beast::string_view::npos,
                  c.negotiated);

        ASSERT_FALSE(client.Write(big));
        ASSERT_TRUE(server.WaitFrames(0, 1, 5s));
        const auto frames = server.Frames(0);
        // A message sent in fragments must be recorded as one entry with the opcode of its first
        // frame.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].opcode, 1);
        // Compared inside EXPECT_TRUE so that a failure prints the size and not 20003 characters.
        EXPECT_TRUE(frames[0].data == big) << frames[0].data.size() << " bytes";

        ASSERT_TRUE(server.SendText(big));
        const auto [ec, got] = client.Read();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(got == big) << got.size() << " bytes";
    }
}

TEST(FakeCloudWs, RecordsDataAndControlFramesInArrivalOrder) {
    FakeWsServer server;
    WsClient<false> client;
    ASSERT_FALSE(client.Open(server.Url()));
    // The length is given because the string starts with a zero byte, which would otherwise end it
    // at once.
    const std::string bytes("\x00\x01\xff", 3);
    ASSERT_FALSE(client.Write("hello"));
    ASSERT_FALSE(client.Write(bytes, false));
    ASSERT_FALSE(client.Ping("p1"));

    ASSERT_TRUE(server.SendPing("s1"));
    ASSERT_TRUE(server.SendBinary(std::string("\x02\x00", 2)));
    // The ping was sent before the binary message, so the read meets it first, answers it and then
    // returns the message. Without a read no pong would go out.
    const auto [ec, got] = client.Read();  // answers the ping first
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, std::string("\x02\x00", 2));
    EXPECT_FALSE(client.ws->got_text());
    EXPECT_EQ(client.pings, std::vector<std::string>{"s1"});

    ASSERT_TRUE(server.WaitFrames(0, 4, 5s));
    // The opcodes are those of the protocol: 1 text, 2 binary, 9 ping, 10 pong. The last entry is
    // the client's answer to "s1"; what the server sent itself isn't recorded.
    EXPECT_EQ(server.Frames(0), (std::vector<WsFrame>{{1, "hello"}, {2, bytes}, {9, "p1"}, {10, "s1"}}));
    EXPECT_FALSE(server.Closed(0));
}

TEST(FakeCloudWs, SendsToTheChosenConnectionAndDropsWithoutCloseFrame) {
    FakeWsServer server;
    WsClient<false> first, second;
    // A connection is listed, and takes sends, as soon as its client has the answer to the upgrade.
    ASSERT_FALSE(first.Open(server.Url()));
    ASSERT_EQ(server.Connections(), 1u);
    ASSERT_FALSE(second.Open(server.Url()));
    // Without an index the newest connection is meant, here the second. Indexes count from 0 in
    // the order of opening, so index 2 names none and the send is refused.
    ASSERT_TRUE(server.SendText("to newest"));
    ASSERT_EQ(server.Connections(), 2u);
    ASSERT_TRUE(server.SendText("to first", 0));
    EXPECT_EQ(first.Read().second, "to first");
    EXPECT_EQ(second.Read().second, "to newest");
    EXPECT_FALSE(server.SendText("nobody", 2));

    ASSERT_TRUE(server.Drop(0));
    EXPECT_TRUE(server.Closed(0));
    EXPECT_FALSE(server.Closed(1));
    const auto [ec, got] = first.Read();
    EXPECT_TRUE(ec);
    // Beast reports `closed` only after a closing handshake, so any other error shows that the
    // connection simply ended.
    EXPECT_NE(ec, websocket::error::closed) << "a dropped connection must not look closed cleanly";
    EXPECT_FALSE(server.SendText("late", 0));

    // The client going away without a word is seen as well.
    beast::get_lowest_layer(*second.ws).close();
    EXPECT_TRUE(server.WaitClosed(1, 5s));
    // No close frame was sent, so the end must be noticed from the connection itself, and nothing
    // may be recorded for it.
    EXPECT_TRUE(server.Frames(1).empty());
}

TEST(FakeCloudWs, PeerThatStopsReadingLetsTheClientsWritesStallButStillSends) {
    FakeWsOptions options;
    options.stop_reading = true;
    FakeWsServer server(options);
    WsClient<false> client;
    ASSERT_FALSE(client.Open(server.Url()));
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    const std::string mebibyte(1 << 20, 'm');
    beast::error_code ec;
    // Nobody reads on the other side, so the writes succeed only while the system's buffers have
    // room. The first one that can't finish within 1 s ends the loop; 256 MiB is the bound if none
    // does.
    for (int i = 0; i < 256 && !ec; ++i) ec = client.Write(mebibyte, true, 1s);
    EXPECT_EQ(ec, beast::error::timeout) << "the TCP buffers never filled";
    // What the client wrote must not appear as frames, and a stalled connection must not count as
    // closed.
    EXPECT_TRUE(server.Frames(0).empty());
    EXPECT_FALSE(server.Closed(0));
}

// One case for either direction. With a server code the client only replies, and its own code and
// reason are not used.
struct CloseCase {
    const char* name;
    int server_code;  // 0: the client starts the closing handshake
    std::string server_reason;
    int client_code;
    std::string client_reason;
    // The payload of the client's close frame as raw bytes: the code in two bytes, high byte
    // first, then the reason.
    std::string recorded;
};

// One closing handshake; over TLS the end of the connection takes another path.
template <bool Tls>
void CheckCloseRecording(const CloseCase& c, const TlsFiles& pki) {
    FakeWsOptions options;
    options.tls = Tls;
    options.pki = pki;
    FakeWsServer server(options);
    WsClient<Tls> client(pki.ca_cert);
    ASSERT_FALSE(client.Open(server.Url()));
    ASSERT_TRUE(server.WaitConnections(1, 5s));
    if (c.server_code != 0) {
        ASSERT_TRUE(server.SendClose(c.server_code, c.server_reason));
        // The client handles a close frame only while reading. The read answers it and then ends
        // with `closed`, after which the code and reason can be asked for.
        EXPECT_EQ(client.Read().first, websocket::error::closed);
        EXPECT_EQ(client.ws->reason().code, c.server_code);
        EXPECT_EQ(client.ws->reason().reason.c_str(), c.server_reason);
    } else {
        EXPECT_FALSE(client.Close(c.client_code, c.client_reason));
    }
    ASSERT_TRUE(server.WaitClosed(0, 5s));
    // Exactly one frame: the client's close, whether it started the handshake or replied. The
    // close that the server sent isn't listed.
    EXPECT_EQ(server.Frames(0), (std::vector<WsFrame>{{8, c.recorded}}));
    // A connection that has ended takes no further sends.
    EXPECT_FALSE(server.SendClose(1000, "", 0));
}

TEST(FakeCloudWs, RecordsTheClientsCloseFrameAsOnTheWire) {
    TempDir dir;
    const TlsFiles pki = MakeTestPki(dir / "pki");
    // 4001 is 0x0FA1, 1000 is 0x03E8 and 4002 is 0x0FA2. In the first case the server gives a
    // reason but the client's reply carries the code alone, so two bytes are recorded.
    const CloseCase cases[] = {
        {"server closes, client echoes the code", 4001, "Invalid key", 0, "", std::string("\x0F\xA1", 2)},
        {"client closes normally", 0, "", 1000, "", std::string("\x03\xE8", 2)},
        {"client closes with a reason", 0, "", 4002, "bye", std::string("\x0F\xA2", 2) + "bye"},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("ws");
            CheckCloseRecording<false>(c, pki);
        }
        {
            SCOPED_TRACE("wss");
            CheckCloseRecording<true>(c, pki);
        }
    }
}

TEST(FakeCloudWs, RefusesTheUpgradeWithTheChosenStatus) {
    FakeWsOptions options;
    options.reject_status = 401;
    FakeWsServer server(options);
    WsClient<false> client;
    EXPECT_EQ(client.Open(server.Url()), websocket::error::upgrade_declined);
    EXPECT_EQ(client.response.result_int(), 401);
    // The request is recorded although it was refused, but it never becomes a connection.
    EXPECT_EQ(server.Handshakes().size(), 1u);
    EXPECT_EQ(server.Connections(), 0u);
}

TEST(FakeCloudWs, StalledUpgradeIsRecordedAndNeverAnswered) {
    WsClient<false> client;  // outlives the server, whose end must not wait for it
    FakeWsOptions options;
    options.stall_handshake = true;
    FakeWsServer server(options);
    ClientOptions dial;
    dial.limit = 300ms;
    EXPECT_EQ(client.Open(server.Url(), dial), beast::error::timeout);
    // The client gives up after 300 ms by its own clock, so the record is waited for and not
    // assumed to be there.
    ASSERT_TRUE(server.WaitHandshakes(1, 5s));
    EXPECT_EQ(server.Handshakes()[0].target, "/ws");
    EXPECT_EQ(server.Connections(), 0u);
}

TEST(FakeCloudWs, TlsNeedsTheIssuingAuthorityAndAMatchingName) {
    TempDir dir;
    const TlsFiles pki = MakeTestPki(dir / "pki");
    // A second authority of the same make, so the refusal can only come from who issued the
    // certificate.
    const TlsFiles stranger = MakeTestPki(dir / "stranger");
    FakeWsOptions options;
    options.tls = true;
    options.pki = pki;
    FakeWsServer server(options);
    ASSERT_EQ(server.Url().rfind("wss://localhost:", 0), 0u) << server.Url();

    struct Case {
        const char* name;
        std::string ca;
        std::string host;
        bool ok;
    };
    // With no host given, the name from the URL is checked, which is localhost. Each failing case
    // changes either the authority or the name and keeps the other valid.
    const Case cases[] = {
        {"trusted authority, by name", pki.ca_cert, "", true},
        {"trusted authority, by address", pki.ca_cert, "127.0.0.1", true},
        {"another test authority", stranger.ca_cert, "", false},
        {"no authority", "", "", false},
        {"name not in the certificate", pki.ca_cert, "cloud.example", false},
    };
    // Counts successes only, because a failed TLS handshake leaves no connection on the server.
    // The newest one therefore has the index accepted - 1.
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient<true> client(c.ca);
        ClientOptions dial;
        dial.verify_host = c.host;
        const auto ec = client.Open(server.Url(), dial);
        ASSERT_EQ(!ec, c.ok) << ec.message();
        if (!c.ok) continue;
        ASSERT_TRUE(server.WaitConnections(++accepted, 5s));
        ASSERT_FALSE(client.Write("over tls"));
        ASSERT_TRUE(server.SendText("back"));
        EXPECT_EQ(client.Read().second, "back");
        ASSERT_TRUE(server.WaitFrames(accepted - 1, 1, 5s));
        EXPECT_EQ(server.Frames(accepted - 1)[0].data, "over tls");
    }
    EXPECT_EQ(server.Connections(), 2u);
    EXPECT_EQ(server.Handshakes().size(), 2u);
}

TEST(FakeCloudHttp, AnswersEachPathFromItsQueueOfReplies) {
    FakeHttpServer server;
    // Replies are used in order and the last one stays: the three requests for /key below get 500,
    // 200 and 200 again.
    server.Route("/key", {{500, "busy"}, {200, "k1\n"}});
    server.Route("/shard", {{200, ""}});
    HttpClient<false> client;
    ASSERT_FALSE(client.Open(server.BaseUrl()));

    struct Exchange {
        std::string target;
        int status;
        std::string body;
    };
    // The first target has a query and still finds the route, so routes go by path alone. A path
    // without a route gets 404 and the connection stays usable.
    const Exchange exchanges[] = {
        {"/key?hub=h%2F1", 500, "busy"}, {"/key", 200, "k1\n"}, {"/key", 200, "k1\n"}, {"/shard", 200, ""},
        {"/nothing", 404, ""},
    };
    // All on one connection that the client keeps open.
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.target);
        const auto [ec, res] = client.Get(e.target);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(res.result_int(), e.status);
        EXPECT_EQ(res.body(), e.body);
        EXPECT_TRUE(res.keep_alive());
    }
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].method, "GET");
    // Recorded as it was sent, with the query and its percent escape left alone.
    EXPECT_EQ(requests[0].target, "/key?hub=h%2F1");
    EXPECT_EQ(requests[0].Header("user-agent"), "lokmar-test");
    EXPECT_FALSE(requests[0].Has("Authorization"));

    // A new queue starts from its first reply; a client that asks to close is answered, then cut off.
    server.Route("/key", {{503, "again"}});
    const auto [ec, res] = client.Get("/key", false);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.result_int(), 503);
    EXPECT_FALSE(res.keep_alive());
    // The client hasn't reconnected, so a request on the connection that was closed has to fail.
    EXPECT_TRUE(client.Get("/key").first);
}

TEST(FakeCloudHttp, StalledPathIsReadButNeverAnswered) {
    HttpClient<false> stalled;  // outlives the server, whose end must not wait for it
    FakeHttpServer server;
    server.Stall("/key");
    server.Route("/shard", {{200, "s"}});
    ASSERT_FALSE(stalled.Open(server.BaseUrl()));
    EXPECT_EQ(stalled.Get("/key?hub=1", true, 300ms).first, beast::error::timeout);
    ASSERT_TRUE(server.WaitRequests(1, 5s));
    // The stall was set for the bare path and also holds for a request with a query; the record
    // shows the full target.
    EXPECT_EQ(server.Requests()[0].target, "/key?hub=1");

    // The first client still has its request open, so this shows that a stalled one doesn't block
    // the others.
    HttpClient<false> other;
    ASSERT_FALSE(other.Open(server.BaseUrl()));
    const auto [ec, res] = other.Get("/shard");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.body(), "s");
}

TEST(FakeCloudHttp, ServesOverTlsOnlyToClientsTrustingItsAuthority) {
    TempDir dir;
    const TlsFiles pki = MakeTestPki(dir / "pki");
    const TlsFiles stranger = MakeTestPki(dir / "stranger");
    FakeHttpServer server(true, pki);
    server.Route("/key", {{200, "k\n"}});

    HttpClient<true> wary(stranger.ca_cert);
    // Fails in the TLS handshake, before any request is sent, which is why the server counts one
    // request at the end.
    EXPECT_TRUE(wary.Open(server.BaseUrl()));

    HttpClient<true> trusting(pki.ca_cert);
    ASSERT_FALSE(trusting.Open(server.BaseUrl()));
    const auto [ec, res] = trusting.Get("/key");
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.body(), "k\n");
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace lokmar::test
