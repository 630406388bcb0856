// Whole bodies read into memory behind a cap, and what a body that broke off
// means, against a scripted server on 127.0.0.1.
#include "core/net/http_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_server.hpp"

using core::BodyCap;
using core::BrokenBody;
using core::LauncherError;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

constexpr std::size_t cap = 1000;

BodyCap body_cap() {
    return {.bytes = cap, .too_large = LauncherError::io("too large")};
}

core::HttpRequest get(const TestServer& server, const char* path) {
    return {.url = server.base_url() + path};
}

}  // namespace

TEST(BrokenBodyError, ABodyThatBrokeOffIsAnIoErrorAndEverythingElseStaysAsItWas) {
    struct Case {
        const char* name;
        LauncherError error;
        bool began;
        std::string expected;
    };
    const Case cases[] = {
        {"no response", LauncherError::network("connection refused"), false,
         "network error: connection refused"},
        {"body broke off", LauncherError::network("transfer closed"), true, "io error: transfer closed"},
        {"cancelled before", LauncherError::cancelled(), false, "operation cancelled"},
        {"cancelled while reading", LauncherError::cancelled(), true, "operation cancelled"},
        {"other error while reading", LauncherError::server(500, "odd"), true,
         "io error: " + LauncherError::server(500, "odd").display()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::broken_body_error(c.error, c.began).display(), c.expected);
    }
}

TEST(ReadCappedBody, BodiesUpToTheCapArriveWholeAndLongerOnesFailAnnouncedOrNot) {
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;  // no Content-Length
        bool fits;
    };
    const Case cases[] = {
        {"empty", 0, false, true},
        {"below, announced", cap - 1, false, true},
        {"at the cap, announced", cap, false, true},
        {"above, announced", cap + 1, false, false},
        {"below, not announced", cap - 1, true, true},
        {"at the cap, not announced", cap, true, true},
        {"above, not announced", cap + 1, true, false},
        {"far above, not announced", 50 * cap, true, false},
    };
    TestServer server;
    core::HttpAgent agent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body(c.size, 'b');
        if (!body.empty())
            body.front() = 'a';
        server.on("GET", "/body", Reply{.body = body, .chunk = 100, .chunked = c.chunked});
        auto read = core::read_capped_body(nullptr, agent, get(server, "/body"), body_cap());
        if (c.fits) {
            ASSERT_TRUE(read) << read.error().display();
            EXPECT_EQ(read->status, 200);
            EXPECT_EQ(read->bytes, body);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().display(), "io error: too large");
        }
    }
}

TEST(ReadCappedBody, ReadsOnlyTheStatusesItIsToldToAndLetsAWatcherStopTheTransfer) {
    TestServer server;
    core::HttpAgent agent;
    server.on("GET", "/missing", Reply{.status = 404, .body = std::string(cap + 1, 'e')});
    server.on("GET", "/body", Reply{.body = std::string(300, 'x'), .chunk = 100});

    // A status that is not read ends with the status alone, however long its body.
    BodyCap only_success = body_cap();
    only_success.reads = core::is_success_status;
    auto refused = core::read_capped_body(nullptr, agent, get(server, "/missing"), only_success);
    ASSERT_TRUE(refused) << refused.error().display();
    EXPECT_EQ(refused->status, 404);
    EXPECT_TRUE(refused->bytes.empty());

    // Read, the same body is held to the cap.
    auto read_all = core::read_capped_body(nullptr, agent, get(server, "/missing"), body_cap());
    ASSERT_FALSE(read_all);
    EXPECT_EQ(read_all.error().display(), "io error: too large");

    std::vector<std::size_t> seen;
    BodyCap watched = body_cap();
    watched.broken = BrokenBody::Transport;
    watched.watch = [&](std::string_view piece) {
        seen.push_back(piece.size());
        return false;
    };
    auto stopped = core::read_capped_body(nullptr, agent, get(server, "/body"), watched);
    ASSERT_FALSE(stopped) << "a watcher's stop was taken for a whole body";
    EXPECT_TRUE(stopped.error().is<LauncherError::Network>()) << stopped.error().display();
    EXPECT_EQ(seen.size(), 1u);
}

TEST(ReadCappedBody, ABodyThatBreaksOffFailsAsTheCallerChose) {
    TestServer server;
    core::HttpAgent agent;
    server.on("GET", "/dropped", Reply{.body = std::string(500, 'x'), .drop_after = 100});
    struct Case {
        const char* name;
        BrokenBody broken;
        bool io;
    };
    const Case cases[] = {{"as an io error", BrokenBody::Io, true},
                          {"as the transport's error", BrokenBody::Transport, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyCap chosen = body_cap();
        chosen.broken = c.broken;
        auto read = core::read_capped_body(nullptr, agent, get(server, "/dropped"), chosen);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().is<LauncherError::Io>(), c.io) << read.error().display();
        EXPECT_EQ(read.error().is<LauncherError::Network>(), !c.io) << read.error().display();
    }

    // Nothing listening: no response began, so the transport's error either way.
    auto unreachable =
        core::read_capped_body(nullptr, agent, {.url = testsupport::unused_local_url() + "/x"}, body_cap());
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().is<LauncherError::Network>()) << unreachable.error().display();
}
