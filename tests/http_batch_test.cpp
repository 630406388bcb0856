#include "core/net/http_batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "support/cancel_timing.hpp"
#include "support/test_server.hpp"

using core::HttpBatch;
using core::HttpRequest;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

struct Answer {
    std::optional<core::Result<core::HttpResponseHead>> result;
    std::string body;
    HttpBatch::Done::Over over = HttpBatch::Done::Over::Nothing;
};

// Runs every added request to its end.
void finish_all(HttpBatch& batch, std::map<std::uint64_t, Answer>& answers) {
    for (int round = 0; batch.in_flight() > 0 && round < 2000; ++round)
        for (auto& done : batch.wait(std::chrono::milliseconds(20))) {
            answers[done.id].result = std::move(done.result);
            answers[done.id].over = done.over;
        }
}

void add(HttpBatch& batch, std::uint64_t id, const std::string& url, std::map<std::uint64_t, Answer>& answers,
         core::HeadCallback on_head = {}) {
    auto added =
        batch.add(id, HttpRequest{.url = url}, std::move(on_head), [&answers, id](std::string_view piece) {
            answers[id].body.append(piece);
            return true;
        });
    ASSERT_TRUE(added) << added.error().display();
}

}  // namespace

// Over HTTP/1.1 each request in flight takes a connection of its own, never
// more than allowed, and every request gets its own answer, whatever its status.
TEST(HttpBatch, ManyRequestsOnFewConnectionsEachGetTheirOwnAnswer) {
    TestServer server;
    std::atomic<int> active{0}, most{0};
    server.on_prefix("GET", "/f/", [&](const RecordedRequest& r) {
        const int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --active;
        if (r.path == "/f/7")
            return Reply{.status = 404, .body = "gone"};
        return Reply{.body = "body of " + r.path, .content_type = "application/octet-stream"};
    });
    HttpBatch batch({}, std::nullopt, 3);
    std::map<std::uint64_t, Answer> answers;
    for (std::uint64_t i = 0; i < 40; ++i)
        add(batch, i, server.base_url() + "/f/" + std::to_string(i), answers);
    finish_all(batch, answers);

    ASSERT_EQ(answers.size(), 40u);
    for (const auto& [id, answer] : answers) {
        ASSERT_TRUE(answer.result && *answer.result) << id;
        EXPECT_EQ(answer.over, HttpBatch::Done::Over::Http1);
        if (id == 7) {
            EXPECT_EQ((*answer.result)->status, 404);
            continue;
        }
        EXPECT_EQ((*answer.result)->status, 200) << id;
        EXPECT_EQ(answer.body, "body of /f/" + std::to_string(id));
    }
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(server.count("GET", "/f/0"), 1u);
}

// What the single-request agent answers in each case, the batch answers too,
// and one request's end does not disturb the others.
TEST(HttpBatch, RefusedHeadsAbortedBodiesAndDeadServersEndOnlyTheirRequest) {
    TestServer server;
    server.on("GET", "/ok", Reply{.body = "fine", .content_type = "text/plain"});
    server.on("GET", "/big", Reply{.status = 500, .body = std::string(1 << 20, 'x')});
    server.on("GET", "/dropped", Reply{.body = std::string(100000, 'x'), .drop_after = 1000});
    HttpBatch batch({}, std::nullopt, 4);
    std::map<std::uint64_t, Answer> answers;
    add(batch, 0, server.base_url() + "/ok", answers);
    add(batch, 1, server.base_url() + "/big", answers,
        [](const core::HttpResponseHead& h) { return h.status == 200; });
    add(batch, 2, server.base_url() + "/dropped", answers);
    add(batch, 3, "http://127.0.0.1:1/nothing-listens", answers);
    auto aborted = batch.add(4, HttpRequest{.url = server.base_url() + "/ok"}, {},
                             [](std::string_view) { return false; });
    ASSERT_TRUE(aborted);
    auto bad_header =
        batch.add(5, HttpRequest{.url = server.base_url() + "/ok", .headers = {{"X", "a\r\nb"}}}, {}, {});
    EXPECT_FALSE(bad_header);
    finish_all(batch, answers);

    ASSERT_TRUE(answers[0].result && *answers[0].result);
    EXPECT_EQ(answers[0].body, "fine");
    ASSERT_TRUE(answers[1].result && *answers[1].result);
    EXPECT_EQ((*answers[1].result)->status, 500);
    EXPECT_EQ(answers[1].body, "");
    for (std::uint64_t id : {2, 3, 4}) {
        ASSERT_TRUE(answers[id].result) << id;
        ASSERT_FALSE(*answers[id].result) << id;
        EXPECT_TRUE(answers[id].result->error().is<core::LauncherError::Network>()) << id;
    }
    EXPECT_EQ(answers[4].result->error().display(), "network error: transfer aborted");
    EXPECT_EQ(answers[3].over, HttpBatch::Done::Over::Nothing);
    EXPECT_EQ(answers.count(5), 0u);
    EXPECT_EQ(batch.in_flight(), 0u);
}

// Catches a request that sees Cancel only between pieces of its body: a
// server that sends its head and one byte and then nothing, or a few bytes a
// second, held a cancelled run for the whole stall time-out.
TEST(CancelledRequests, EndWithinASecondWhetherStalledOrDripping) {
    const std::string body(1 << 20, 'x');
    struct Way {
        const char* name;
        std::function<core::Result<core::HttpResponseHead>(HttpRequest)> perform;
    };
    const Way ways[] = {
        {"agent",
         [](HttpRequest r) {
             return core::HttpAgent().perform(r, {}, [](std::string_view) { return true; });
         }},
        {"batch",
         [](HttpRequest r) {
             HttpBatch batch({}, std::nullopt, 2);
             return batch.perform(std::move(r), {}, [](std::string_view) { return true; });
         }},
    };
    struct Server {
        const char* name;
        Reply reply;
    };
    const Server servers[] = {
        {"stalled after one byte", Reply{.body = body, .chunk = 1, .chunk_pause = std::chrono::hours(1)}},
        {"dripping 100 bytes a second",
         Reply{.body = body, .chunk = 100, .chunk_pause = std::chrono::seconds(1)}},
        {"slow to answer at all", Reply{.body = body, .delay = std::chrono::seconds(4)}},
    };
    for (const Way& way : ways) {
        for (const Server& s : servers) {
            SCOPED_TRACE(std::string(way.name) + ", " + s.name);
            TestServer server;
            server.on("GET", "/file", s.reply);
            std::atomic<bool> cancel{false};
            HttpRequest request{
                .url = server.base_url() + "/file", .timeout = core::TimeoutKind::Stall, .cancel = &cancel};
            auto ended = testsupport::run_cancelled_after(cancel, std::chrono::milliseconds(500),
                                                          [&] { return way.perform(request); });
            ASSERT_FALSE(ended.result);
            EXPECT_TRUE(ended.result.error().is<core::LauncherError::Cancelled>())
                << ended.result.error().display();
            EXPECT_LT(ended.lag, std::chrono::milliseconds(2000));
        }
    }
}
