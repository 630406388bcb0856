// A broken or hostile server must not decide how much memory the launcher takes:
// each limit is tripped with a generated input, must fail with an error naming
// it, and must do so within seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/net/http_batch.hpp"
#include "core/server/api.hpp"
#include "core/server/manifest.hpp"
#include "support/hostile_server.hpp"
#include "support/test_server.hpp"

using core::LauncherError;
using testsupport::EndlessServer;
using testsupport::gzip_repeated;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

using namespace std::chrono_literals;

const std::string digest(64, 'a');
// The shortest accepted line: 71 bytes.
const std::string manifest_line = digest + " 1 0 a\n";
constexpr std::size_t mib = 1 << 20;

core::Result<std::vector<core::ManifestEntry>> fetch_manifest_from(TestServer& server, std::string gz) {
    server.on("GET", "/api/v1/manifest.gz", Reply{.body = std::move(gz), .content_type = "application/gzip"});
    auto client = core::ApiClient::create(server.base_url());
    return core::fetch_manifest(client);
}

// Every limit must trip within seconds, far inside the transfer time-outs. The
// bound is loose for loaded machines and looser for unoptimised and sanitizer
// builds; a missing limit takes minutes and gigabytes.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr auto trip_bound = 30s;
#else
constexpr auto trip_bound = 120s;
#endif

template <class F>
auto within_seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto result = f();
    EXPECT_LT(std::chrono::steady_clock::now() - start, trip_bound);
    return result;
}

}  // namespace

TEST(ManifestLimits, DecompressedSizeIsCappedAtTheByteLimit) {
    ASSERT_EQ(core::max_manifest_bytes, 256 * mib);
    TestServer server;
    struct Case {
        const char* name;
        std::string gz;
        bool accepted;
    };
    const Case cases[] = {
        // Lines of 1 MiB that are skipped: the text is as large as allowed while
        // the list stays empty.
        {"exactly at the limit",
         gzip_repeated(std::string(mib - 1, 'x') + "\n", core::max_manifest_bytes / mib), true},
        {"one byte over", gzip_repeated("\n", core::max_manifest_bytes + 1), false},
        // 4 GiB of zeros from 4 MiB: decompression must stop at the limit
        // instead of running through the whole stream.
        {"gzip bomb", gzip_repeated(std::string(mib, '\0'), 4096), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = within_seconds([&] { return fetch_manifest_from(server, c.gz); });
        if (c.accepted) {
            ASSERT_TRUE(manifest) << manifest.error().display();
            EXPECT_TRUE(manifest->empty());
        } else {
            ASSERT_FALSE(manifest);
            ASSERT_TRUE(manifest.error().is<LauncherError::Io>()) << manifest.error().display();
            EXPECT_EQ(manifest.error().display(), "io error: manifest larger than 256 MiB when decompressed");
        }
    }
}

TEST(ManifestLimits, EntryCountIsCappedAtOneMillionFiles) {
    ASSERT_EQ(core::max_manifest_entries, 1'000'000u);
    TestServer server;
    // Skipped lines do not count, only accepted entries.
    auto at_limit = within_seconds([&] {
        return fetch_manifest_from(server,
                                   gzip_repeated(manifest_line + "skipped\n", core::max_manifest_entries));
    });
    ASSERT_TRUE(at_limit) << at_limit.error().display();
    EXPECT_EQ(at_limit->size(), core::max_manifest_entries);
    at_limit = {};

    auto over = within_seconds([&] {
        return fetch_manifest_from(server, gzip_repeated(manifest_line, core::max_manifest_entries + 1));
    });
    ASSERT_FALSE(over);
    ASSERT_TRUE(over.error().is<LauncherError::Io>()) << over.error().display();
    EXPECT_EQ(over.error().display(), "io error: manifest lists more than 1000000 files");
}

TEST(HttpLimits, EndlessAnswersFailWithTheLimitTheyCross) {
    const std::string endless_headers = "HTTP/1.1 200 OK\r\n";
    const std::string header_line = "X-Filler: " + std::string(100, 'a') + "\r\n";
    const std::string endless_body =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[";
    const std::string headers_error = "network error: response headers larger than 262144 bytes";
    struct Case {
        const char* name;
        std::string head;
        std::string unit;
        std::function<core::Result<void>(core::ApiClient&)> request;
        std::string expected;
    };
    auto status = [](core::ApiClient& c) { return core::fetch_status(c).map([](const auto&) {}); };
    auto manifest = [](core::ApiClient& c) { return core::fetch_manifest(c).map([](const auto&) {}); };
    const Case cases[] = {
        {"headers without end, JSON request", endless_headers, header_line, status, headers_error},
        // Only a stall bounds the manifest's transfer, so the limit alone ends it.
        {"headers without end, manifest", endless_headers, header_line, manifest, headers_error},
        {"JSON body without end", endless_body, std::string(4095, '0') + ",", status,
         "network error: response body larger than 10485760 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessServer server(c.head, c.unit);
        auto client = core::ApiClient::create(server.base_url());
        auto result = within_seconds([&] { return c.request(client); });
        ASSERT_FALSE(result);
        ASSERT_TRUE(result.error().is<LauncherError::Network>()) << result.error().display();
        EXPECT_EQ(result.error().display(), c.expected);
    }
}

TEST(HttpLimits, HeadersUpToTheLimitAreAccepted) {
    // Many headers adding up to just under the limit, counted with the status
    // line and the blank line.
    TestServer server;
    const std::string value(1000, 'v');
    Reply reply{.body = "{}"};
    for (int i = 0; i < 200; ++i)
        reply.headers.emplace_back("X-Filler-" + std::to_string(i), value);
    reply.headers.emplace_back("X-Launcher-Sha256", "abc");
    server.on("GET", "/big", reply);
    core::HttpAgent agent;
    auto head = agent.perform({.url = server.base_url() + "/big"});
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->status, 200);
    // Headers the launcher reads come through after all the others; the rest are dropped.
    EXPECT_EQ(head->headers.get("x-launcher-sha256"), "abc");
    EXPECT_EQ(head->headers.get("x-filler-199"), std::nullopt);
}

TEST(JsonLimits, BodiesOfTinyValuesAreCappedByTheirCount) {
    ASSERT_EQ(core::max_json_values, 1'000'000u);
    // The news object, `items`, `credits` and `pad` are four values; `pad` holds the rest.
    auto news_with_values = [](std::size_t values) {
        std::string body = R"({"items":[],"credits":"","pad":[)";
        for (std::size_t i = 0; i + 4 < values; ++i)
            body += i ? ",0" : "0";
        return body + "]}";
    };
    auto repeated = [](const std::string& open, const std::string& item, std::size_t budget) {
        std::string body = open;
        while (body.size() + item.size() + 1 < budget)
            body += item;
        return body;
    };
    const std::string over = "json error: more than 1000000 JSON values";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // empty: decodes
    };
    const Case cases[] = {
        {"exactly at the limit", news_with_values(core::max_json_values), ""},
        {"one value over", news_with_values(core::max_json_values + 1), over},
        // Each of these is 10 MiB, the largest body read at all.
        {"empty objects as items", repeated(R"({"items":[{})", ",{}", core::max_json_body_bytes) + "]}",
         over},
        {"nested arrays", repeated(R"({"items":)", "[", core::max_json_body_bytes), over},
    };
    TestServer server;
    auto client = core::ApiClient::create(server.base_url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.body.size(), core::max_json_body_bytes);
        server.on("GET", "/api/v1/news", Reply{.body = c.body});
        auto news = within_seconds([&] { return core::fetch_news(client); });
        if (c.expected.empty()) {
            ASSERT_TRUE(news) << news.error().display();
            EXPECT_TRUE(news->items.empty());
        } else {
            ASSERT_FALSE(news);
            ASSERT_TRUE(news.error().is<LauncherError::Json>()) << news.error().display();
            EXPECT_EQ(news.error().display(), c.expected);
        }
    }
}

// Catches a transfer whose header records grow past the cap: thousands of tiny
// headers (a few bytes each compressed) once cost a record each, and two
// hundred streams of them took hundreds of MiB.
TEST(HttpLimits, ATransferKeepsOnlyTheHeadersItReadsAndCountsThemAtTheirCost) {
    struct Case {
        const char* name;
        std::string header_name;
        int count;
        bool accepted;
    } cases[] = {
        {"many headers nobody reads are dropped", "X-A", 2000, true},
        // 80 KB of text: under the cap by bytes, over it at what each line costs.
        {"many copies of a kept header reach the cap", "Content-Type", 5000, false},
        {"lines nobody reads still cost libcurl's record of them", "X-A", 4000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
        for (int i = 0; i < c.count; ++i)
            head += c.header_name + ": \r\n";
        head += "\r\n";
        // The head alone: the unit is the body, sent once per connection and then the server waits.
        EndlessServer server(head + "{}", " ");
        core::HttpAgent agent;
        auto result = agent.perform({.url = server.base_url() + "/"});
        if (!c.accepted) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "network error: response headers larger than 262144 bytes");
            continue;
        }
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->headers.entries.size(), 1u) << "only Content-Length is kept";
    }
}

// Catches a batch whose streams may each hold the single request's header
// budget: two hundred of them made thousands of tiny headers cost 100 MiB.
TEST(HttpLimits, EachOfABatchsRequestsHasASmallerHeaderBudget) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    for (int i = 0; i < 1000; ++i)
        head += "X-A: \r\n";
    // A server each: one serves a connection at a time, and a batch keeps its connection.
    EndlessServer for_one(head + "\r\n{}", " ");
    EndlessServer for_many(head + "\r\n{}", " ");
    core::HttpBatch alone({}, std::nullopt, 2);
    auto single = alone.perform({.url = for_one.base_url() + "/"});
    ASSERT_TRUE(single) << single.error().display();

    core::HttpBatch batch({}, std::nullopt, 2);
    ASSERT_TRUE(batch.add(1, {.url = for_many.base_url() + "/"}, {}, {}));
    std::vector<core::HttpBatch::Done> done;
    while (done.empty())
        done = batch.wait(std::chrono::milliseconds(100));
    ASSERT_FALSE(done.front().result);
    EXPECT_EQ(done.front().result.error().display(),
              "network error: response headers larger than 32768 bytes");
}
