/*
 * Tests HttpAgent::perform against a local TestServer that records the requests it receives. Each
 * status, with its headers and body, comes back as a response, and requests carry only the
 * caller's headers. Header values with control characters are refused before anything is sent, and
 * a head callback can decline the body. Broken transfers, refused connections, URLs without a
 * host, timeouts, unverified certificates and redirects from https to http all end as Network
 * errors. Most tests go through fetch, which gathers the body chunks into a string beside the
 * returned head.
 */
#include "core/net/http.hpp"

#include <gtest/gtest.h>

#include "support/test_server.hpp"

using core::HttpAgent;
using core::HttpMethod;
using core::HttpRequest;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

struct Collected {
    // head needs some value before perform returns, so it starts as a failure; fetch always
    // overwrites it with perform's result.
    core::Result<core::HttpResponseHead> head = core::fail(core::LauncherError::cancelled());
    std::string body;
};

Collected fetch(HttpAgent& agent, HttpRequest request) {
    Collected c;
    // The empty head callback lets every status deliver its body, as the 404 case below shows;
    // returning true from the chunk callback keeps the transfer going, and chunks are appended in
    // arrival order.
    c.head = agent.perform(request, {}, [&](std::string_view chunk) {
        c.body.append(chunk);
        return true;
    });
    return c;
}

}  // namespace

TEST(HttpAgent, GetReturnsStatusHeadersAndBodyOfAnyStatus) {
    TestServer server;
    server.on("GET", "/ok", Reply{.status = 200, .body = "hello", .headers = {{"X-Launcher-Sha256", "abc"}}});
    server.on("GET", "/missing", Reply{.status = 404, .body = "nope"});
    HttpAgent agent;
    auto ok = fetch(agent, {.url = server.base_url() + "/ok"});
    ASSERT_TRUE(ok.head) << ok.head.error().display();
    EXPECT_EQ(ok.head->status, 200);
    EXPECT_EQ(ok.body, "hello");
    // The server sent the name in mixed case and the lookup uses lower case, so headers.get must
    // match names regardless of case.
    EXPECT_EQ(ok.head->headers.get("x-launcher-sha256").value_or(""), "abc");

    // The same agent serves a second request; an error status is still a response.
    auto missing = fetch(agent, {.url = server.base_url() + "/missing"});
    ASSERT_TRUE(missing.head);
    EXPECT_EQ(missing.head->status, 404);
    EXPECT_EQ(missing.body, "nope");
}

TEST(HttpAgent, RequestsCarryNoHeadersOfTheirOwn) {
    TestServer server;
    server.on("POST", "/empty", Reply{.body = "{}"});
    server.on("POST", "/json", Reply{.body = "{}"});
    HttpAgent agent;
    ASSERT_TRUE(fetch(agent, {.method = HttpMethod::Post, .url = server.base_url() + "/empty"}).head);
    ASSERT_TRUE(fetch(agent, {.method = HttpMethod::Post,
                              .url = server.base_url() + "/json",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = std::string("{\"a\":1}")})
                    .head);
    // The server keeps requests in the order it received them, so index 0 is the bodiless POST and
    // index 1 the JSON one.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "");
    // With no body and no caller headers, the agent must add neither a Content-Type nor a
    // User-Agent nor an Expect header.
    EXPECT_FALSE(requests[0].has_header("Content-Type"));
    EXPECT_FALSE(requests[0].has_header("User-Agent"));
    EXPECT_FALSE(requests[0].has_header("Expect"));
    EXPECT_EQ(requests[1].body, "{\"a\":1}");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST(HttpAgent, HeaderValuesWithControlCharactersAreRefusedBeforeSending) {
    TestServer server;
    HttpAgent agent;
    // The four values hold CR LF, NUL, a lone LF and DEL; the NUL string is built with an explicit
    // length of 3 because a C string would end at the NUL.
    for (const std::string& bad :
         std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb", "a\x7f"}) {
        auto r =
            agent.perform({.url = server.base_url() + "/x", .headers = {{"Authorization", "Bearer " + bad}}});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<core::LauncherError::Network>());
    }
    // Refusal happens before connecting: the server never saw any of the four attempts.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpAgent, HeadCallbackCanSkipTheBody) {
    TestServer server;
    server.on("GET", "/big", Reply{.status = 500, .body = std::string(1 << 20, 'x')});
    HttpAgent agent;
    std::size_t received = 0;
    // Returning false for the 500 status declines the body, yet perform still succeeds with that
    // status; none of the 1 MiB body reaches the chunk callback.
    auto r = agent.perform(
        {.url = server.base_url() + "/big"}, [](const core::HttpResponseHead& h) { return h.status == 200; },
        [&](std::string_view c) {
            received += c.size();
            return true;
        });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(received, 0u);
}

TEST(HttpAgent, BrokenTransfersAreNetworkErrors) {
    TestServer server;
    // The connection drops after 1000 of the 100000 body bytes, so a short body must be a failure
    // rather than a truncated success.
    server.on("GET", "/dropped", Reply{.body = std::string(100000, 'x'), .drop_after = 1000});
    HttpAgent agent;
    auto dropped = fetch(agent, {.url = server.base_url() + "/dropped"});
    ASSERT_FALSE(dropped.head);
    EXPECT_TRUE(dropped.head.error().is<core::LauncherError::Network>());

    // Nothing listens on port 1.
    auto refused = fetch(agent, {.url = "http://127.0.0.1:1/x"});
    ASSERT_FALSE(refused.head);
    EXPECT_EQ(refused.head.error().display().rfind("network error: ", 0), 0u);

    // A path with no scheme or host fails as a Network error instead of being resolved against an
    // earlier request's server.
    auto empty_url = fetch(agent, {.url = "/api/v1/status"});
    ASSERT_FALSE(empty_url.head);
    EXPECT_TRUE(empty_url.head.error().is<core::LauncherError::Network>());
}

TEST(HttpAgent, TotalTimeoutBoundsSlowResponses) {
    TestServer server;
    server.on("GET", "/slow", Reply{.body = "late", .delay = std::chrono::milliseconds(1500)});
    // Only the total limit is set, at 300 ms, well under the server's 1500 ms delay before
    // replying.
    HttpAgent agent(core::HttpTimeouts{.total = std::chrono::milliseconds(300)});
    auto r = fetch(agent, {.url = server.base_url() + "/slow"});
    ASSERT_FALSE(r.head);
    EXPECT_TRUE(r.head.error().is<core::LauncherError::Network>());
}

TEST(HttpAgent, CertificatesAreVerified) {
    QV_REQUIRE_TLS_SERVER();
    // The agent trusts no extra certificate here, so the self-signed server fails verification and
    // no body bytes reach the callback.
    TestServer server(TestServer::Mode::HttpsSelfSigned);
    server.on("GET", "/x", Reply{.body = "secret"});
    HttpAgent agent;
    auto r = fetch(agent, {.url = server.base_url() + "/x"});
    ASSERT_FALSE(r.head);
    EXPECT_TRUE(r.head.error().is<core::LauncherError::Network>());
    EXPECT_EQ(r.body, "");
}

TEST(HttpAgent, RedirectsAreFollowedButNeverFromHttpsToHttp) {
    QV_REQUIRE_TLS_SERVER();
    TestServer plain;
    TestServer secure(TestServer::Mode::HttpsSelfSigned);
    // Both servers get the same three routes, so a redirect can start from either scheme and land
    // on either server.
    for (TestServer* server : {&plain, &secure}) {
        server->on("GET", "/target", Reply{.body = server == &plain ? "plain" : "secure"});
        server->on("GET", "/to-plain",
                   Reply{.status = 302, .headers = {{"Location", plain.base_url() + "/target"}}});
        server->on("GET", "/to-secure",
                   Reply{.status = 307, .headers = {{"Location", secure.base_url() + "/target"}}});
    }
    std::string upper_secure = secure.base_url();
    // The first five characters of the https base URL are the scheme, so this turns https into
    // HTTPS; the case checks that the downgrade rule compares schemes without regard to case.
    for (std::size_t i = 0; i < 5; ++i)
        upper_secure[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper_secure[i])));
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> body;  // absent: a network error, and the plain server is not asked
    } cases[] = {
        {"http to http", plain.base_url() + "/to-plain", "plain"},
        {"http to https", plain.base_url() + "/to-secure", "secure"},
        {"https to https", secure.base_url() + "/to-secure", "secure"},
        {"https to http", secure.base_url() + "/to-plain", std::nullopt},
        {"HTTPS in capitals to http", upper_secure + "/to-plain", std::nullopt},
    };
    HttpAgent agent;
    // Trusting the secure server's certificate makes every https leg succeed, so the only failures
    // left are the downgrades.
    agent.trust_certificates(secure.certificate_pem());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on each pass so that the count checked below only reflects requests made in this
        // case.
        plain.clear_requests();
        auto r = fetch(agent, {.url = c.url});
        if (c.body) {
            ASSERT_TRUE(r.head) << r.head.error().display();
            EXPECT_EQ(r.head->status, 200);
            EXPECT_EQ(r.body, *c.body);
        } else {
            ASSERT_FALSE(r.head) << "followed to " << r.body;
            EXPECT_TRUE(r.head.error().is<core::LauncherError::Network>()) << r.head.error().display();
            EXPECT_EQ(plain.count("GET", "/target"), 0u);
        }
    }
}

TEST(HttpAgent, TheStatusCountsOnceTheHeadersAreComplete) {
    // A body that breaks off before its first byte: the caller has still seen
    // the final response (not a redirect or an interim one) and its status.
    TestServer server;
    server.on("GET", "/moved", Reply{.status = 302, .headers = {{"Location", "/cut"}}});
    server.on("GET", "/cut", Reply{.status = 404, .body = std::string(5000, 'x'), .drop_after = 0});
    HttpAgent agent;
    std::vector<std::uint16_t> seen;
    // The head callback runs for the final response only: the 302 before it is not reported, so
    // seen ends as just 404.
    auto r = agent.perform({.url = server.base_url() + "/moved"}, [&](const core::HttpResponseHead& h) {
        seen.push_back(h.status);
        return true;
    });
    ASSERT_FALSE(r);  // the body broke off
    EXPECT_EQ(seen, std::vector<std::uint16_t>{404});
}
