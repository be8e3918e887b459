/*
 * Pins down two limits of HttpGet against a fake server: how large an answer body may be, and
 * which characters may go out in a request. The result fields are read together: status tells
 * whether an answer came, body_error whether its body failed, and error says what went wrong.
 */
#include "cloud/http_client.h"

#include <gtest/gtest.h>

#include "fake_cloud.h"
#include "test_support.h"

namespace lokmar::cloud {
namespace {

using namespace lokmar::test;

TEST(HttpClient, AnswerBodyIsReadUpTo64KiB) {
    FakeHttpServer server;
    struct Case {
        std::size_t size;
        bool read;
    };
    // The limit is inclusive: 65536 is 64 * 1024 and still read, 65537 is the first size refused,
    // and an empty body counts as a success.
    for (const Case tc : {Case{0, true}, Case{65536, true}, Case{65537, false}, Case{1 << 20, false}}) {
        SCOPED_TRACE(tc.size);
        server.Route("/hub/getKey", {{200, std::string(tc.size, 'k')}});
        const HttpResult r = HttpGet(server.BaseUrl() + "/hub/getKey", {});
        EXPECT_EQ(r.status, 200);
        if (tc.read) {
            EXPECT_EQ(r.error, "");
            EXPECT_FALSE(r.body_error);
            EXPECT_EQ(r.body.size(), tc.size);
        } else {
            // The status stays 200 but the body comes back empty, not cut at the limit, so a
            // caller can't take part of an answer for the whole.
            EXPECT_EQ(r.error, "answer body over 65536 bytes");
            EXPECT_TRUE(r.body_error) << "the answer began: its body is what failed";
            EXPECT_EQ(r.body, "");
        }
    }
}

TEST(HttpClient, HeaderOrUrlWithLineBreakOrNulIsNeverSent) {
    FakeHttpServer server;
    server.Route("/hub/getShardUrl", {{200, "wss://shard"}});
    const std::string url = server.BaseUrl() + "/hub/getShardUrl";
    struct Case {
        std::string what, url;
        std::map<std::string, std::string> headers;
    };
    // The explicit lengths 8 and 4 keep the NUL and the character after it; built from the bare
    // literal, the string would end before the NUL.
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
        const HttpResult r = HttpGet(tc.url, tc.headers);
        EXPECT_NE(r.error, "") << tc.what;
        EXPECT_FALSE(r.body_error) << tc.what;
        EXPECT_EQ(r.status, 0) << tc.what;
        EXPECT_EQ(r.error.find("secret"), std::string::npos) << "a header value is never quoted: " << r.error;
    }
    // Each refused request returned before anything was sent; a clean one is the only one to arrive.
    EXPECT_EQ(HttpGet(url, {{"auth", "k"}}).body, "wss://shard");
    ASSERT_TRUE(server.WaitRequests(1, 5s));
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace lokmar::cloud
