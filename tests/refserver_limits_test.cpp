// The reference server against what anyone can send without an account:
// oversized and chunked bodies, many ranges, password guessing, timing of
// unknown names, piles of sessions and tokens, loose file modes, secrets in
// query strings and links to the player's own files. Every server runs on
// 127.0.0.1; every attack is bounded.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include <httplib.h>

#include "refserver/server.hpp"
#include "refserver/throttle.hpp"
#include "refserver_process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace refserver_test;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Clock = std::chrono::steady_clock;

std::string credentials(const std::string& username, const std::string& password) {
    return json{{"password", password}, {"username", username}}.dump();
}

// A file of `size` bytes that does not compress away.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// An in-process server with a small game folder; each test adjusts the settings first.
class Limits : public ::testing::Test {
  protected:
    Limits() {
        write_file(temp / "game/a.txt", "hello");
        write_file(temp / "game/patches.ini", "[patches]\r\nboni=1\r\n");
        settings.port = 0;
        settings.database = temp / "data" / "accounts.sqlite3";
        settings.game_dir = temp / "game";
        settings.pbkdf2_iterations = 1000;
        settings.rescan_interval = std::chrono::milliseconds(0);
    }
    void start() {
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    httplib::Result post(const std::string& path, const std::string& body, const std::string& token = {},
                         httplib::Headers headers = {}) {
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        return client->Post(path.c_str(), headers, body, "application/json");
    }
    int login(const std::string& user, const std::string& password, httplib::Headers headers = {}) {
        auto r = post("/api/v1/auth/login", credentials(user, password), {}, std::move(headers));
        return r ? r->status : 0;
    }
    std::string register_user(const std::string& user, const std::string& password) {
        auto r = post("/api/v1/auth/register", credentials(user, password));
        EXPECT_TRUE(r && r->status == 201);
        return r ? json::parse(r->body, nullptr, false).value("token", "") : "";
    }
    std::int64_t count_rows(const std::string& sql) {
        sqlite3* db = nullptr;
        std::int64_t n = -1;
        if (sqlite3_open_v2(settings.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return n;
    }

    TempDir temp;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Limits, BodiesAreRefusedFromTheirHeadersAlone) {
    start();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string huge = std::to_string(100u << 20);
    const Case cases[] = {
        {"chunked sign-in",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"sign-in over the cap",
         "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413},
        {"body on a file route",
         "POST /api/v1/files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\n", 413},
        {"body on a GET", "GET /api/v1/status HTTP/1.1\r\nHost: x\r\nContent-Length: " + huge + "\r\n\r\n",
         413},
        {"body on a game session",
         "POST /api/v1/auth/game-session HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 413},
        {"POST without a length", "POST /api/v1/auth/register HTTP/1.1\r\nHost: x\r\n\r\n", 411},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_local(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        // The answer comes without the body being sent, and the connection ends
        // after it, so unread body bytes are never taken for a request.
        auto start = Clock::now();
        std::string raw = read_until_closed(fd);
        close(fd);
        EXPECT_EQ(status_of(raw), c.status) << raw;
        EXPECT_NE(raw.find("{\"error\":"), std::string::npos) << raw;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the connection was left open";
    }
    // An ordinary sign-in still gets through.
    register_user("alice", "secret1");
    EXPECT_EQ(login("alice", "secret1"), 200);
}

// 8 senders each push up to 100 MiB of chunked body at the sign-in route (and
// 8 more a declared 100 MiB at a file route): the server's peak memory stays
// within a few MiB of where it was.
TEST(LimitsProcess, FloodedBodiesDoNotRaiseMemory) {
    TempDir temp;
    write_file(temp / "game/a.txt", "hello");
    ServerProcess server({"--game-dir", (temp / "game").string(), "--data-dir", (temp / "data").string(),
                          "--pbkdf2-iterations", "1000", "--no-request-log"},
                         temp / "server.log");
    ASSERT_GT(server.port(), 0) << read_file(temp / "server.log");
    httplib::Client warm("127.0.0.1", server.port());
    ASSERT_TRUE(warm.Get("/api/v1/status"));
    std::uint64_t before = server.memory_kib("VmHWM");
    ASSERT_GT(before, 0u);

    const std::string piece = [] {
        std::string chunk(1 << 20, 'x');
        std::ostringstream hex;
        hex << std::hex << chunk.size();
        return hex.str() + "\r\n" + chunk + "\r\n";
    }();
    std::atomic<std::uint64_t> sent{0};
    auto flood = [&](const std::string& head) {
        int fd = connect_local(server.port());
        if (fd < 0)
            return;
        timeval quick{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quick, sizeof quick);
        if (send_all(fd, head))
            for (int i = 0; i < 100 && send_all(fd, piece); ++i)
                sent += piece.size();
        close(fd);
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back(
            flood, "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        senders.emplace_back(flood, "POST /api/v1/files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(100u << 20) + "\r\n\r\n");
    }
    for (auto& t : senders)
        t.join();
    std::uint64_t after = server.memory_kib("VmHWM");
    std::cout << "peak resident " << before << " KiB before, " << after << " KiB after; " << (sent / 1024)
              << " KiB accepted by the kernel from the senders\n";
    EXPECT_LT(after, before + 8 * 1024) << "peak memory grew by " << (after - before) << " KiB";
    auto status = warm.Get("/api/v1/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

TEST_F(Limits, ManyRangesGetOneAnswerNotOnePerRange) {
    const std::string big = noise(825'000);
    write_file(temp / "game/big.bin", big);
    start();
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 900; ++i)
        ranges += ",0-";
    for (const char* path : {"/api/v1/files/big.bin", "/api/v1/manifest.gz"}) {
        SCOPED_TRACE(path);
        auto r = client->Get(path, {{"Range", ranges}});
        ASSERT_TRUE(r);
        // Several ranges are answered with the whole thing, once.
        EXPECT_EQ(r->status, 200);
        EXPECT_FALSE(r->has_header("Content-Range"));
        EXPECT_LE(r->body.size(), big.size());
    }
    auto whole = client->Get("/api/v1/files/big.bin", {{"Range", ranges}});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == big);
    auto end = client->Get("/api/v1/files/big.bin", {{"Range", "bytes=825000-"}});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 416);
    EXPECT_EQ(end->get_header_value("Content-Range"), "bytes */825000");
}

TEST_F(Limits, RepeatedFailuresAreThrottledPerAccountAndPerAddress) {
    settings.sign_in_failures_per_account = 10;
    settings.sign_in_failures_per_address = 15;
    start();
    register_user("alice", "secret1");
    register_user("bob", "secret2");
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(login("Alice", "wrong-" + std::to_string(i)), 401) << "attempt " << i;
    // Further guesses for the account are refused before any hashing, even the right one.
    auto refused = post("/api/v1/auth/login", credentials("alice", "secret1"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    int retry = std::atoi(refused->get_header_value("Retry-After").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 300);
    // Another account from the same address is not held up.
    auto started = Clock::now();
    EXPECT_EQ(login("bob", "secret2"), 200);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
    // The address as a whole: 15 failures over any names stop it.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(login("nobody" + std::to_string(i), "whatever"), 401);
    EXPECT_EQ(login("bob", "secret2"), 429);
}

TEST_F(Limits, AForwardedAddressCountsOnlyWhenTrusted) {
    settings.sign_in_failures_per_address = 3;
    settings.sign_in_failures_per_account = 100;
    settings.trust_forwarded_for = true;
    start();
    register_user("carol", "secret3");
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(login("carol", "wrong", {{"X-Forwarded-For", "192.0.2.7"}}), 401);
    EXPECT_EQ(login("carol", "secret3", {{"X-Forwarded-For", "192.0.2.7"}}), 429);
    // Another player behind the same front server.
    EXPECT_EQ(login("carol", "secret3", {{"X-Forwarded-For", "192.0.2.8"}}), 200);
    // A client-supplied entry before the front server's own is ignored.
    EXPECT_EQ(login("carol", "secret3", {{"X-Forwarded-For", "192.0.2.8, 192.0.2.7"}}), 429);
}

// The window slides: a failure stops counting five minutes after it happened,
// and Retry-After says when the oldest counted one leaves.
TEST(SignInThrottle, FailuresLeaveTheWindowAndRetryAfterSaysWhen) {
    refserver::SignInThrottle throttle(
        {.per_account = 3, .per_address = 5, .window = std::chrono::seconds(300)});
    const auto t0 = refserver::SignInThrottle::Clock::now();
    using std::chrono::seconds;
    throttle.record_failure("Frank", "192.0.2.1", t0);
    throttle.record_failure("frank", "192.0.2.1", t0 + seconds(100));
    EXPECT_FALSE(throttle.refused_for("FRANK", "192.0.2.1", t0 + seconds(101)));
    throttle.record_failure("frank", "192.0.2.2", t0 + seconds(200));
    auto wait = throttle.refused_for("frank", "192.0.2.9", t0 + seconds(201));
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, seconds(99));
    EXPECT_FALSE(throttle.refused_for("frank", "192.0.2.9", t0 + seconds(300)))
        << "the first failure expired";
    EXPECT_FALSE(throttle.refused_for("grace", "192.0.2.1", t0 + seconds(201))) << "other accounts go ahead";
    // The address limit counts every name.
    for (int i = 0; i < 3; ++i)
        throttle.record_failure("name" + std::to_string(i), "192.0.2.1", t0 + seconds(210));
    EXPECT_TRUE(throttle.refused_for("grace", "192.0.2.1", t0 + seconds(211)));
    EXPECT_FALSE(throttle.refused_for("grace", "192.0.2.3", t0 + seconds(211)));
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// After the work factor is lowered, an unknown name must still cost what the
// stored accounts cost.
TEST_F(Limits, UnknownNamesTakeAsLongAsKnownOnes) {
    settings.pbkdf2_iterations = 40'000;
    start();
    register_user("dave", "secret4");
    client.reset();
    server.reset();
    settings.pbkdf2_iterations = 1000;
    settings.sign_in_failures_per_account = 1000;
    settings.sign_in_failures_per_address = 1000;
    start();
    std::vector<double> known, unknown;
    for (int i = 0; i < 25; ++i) {
        for (auto* series : {&known, &unknown}) {
            auto t0 = Clock::now();
            int status = login(series == &known ? "dave" : "nobody" + std::to_string(i), "wrong-pass");
            series->push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ASSERT_EQ(status, 401);
        }
    }
    double k = median_ms(known), u = median_ms(unknown);
    std::cout << "median sign-in refusal: known name " << k << " ms, unknown name " << u << " ms\n";
    // 40 times the work would show as a ratio far beyond this.
    EXPECT_LT(k / u, 2.5);
    EXPECT_LT(u / k, 2.5);
}

TEST_F(Limits, SessionsAndTokensAreCappedAndTokensExpire) {
    start();
    std::string first = register_user("erin", "secret5");
    std::vector<std::string> tokens = {first};
    for (int i = 0; i < 11; ++i) {
        auto r = post("/api/v1/auth/login", credentials("erin", "secret5"));
        ASSERT_TRUE(r && r->status == 200);
        tokens.push_back(json::parse(r->body)["token"]);
    }
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM tokens"), 10);
    auto me = [&](const std::string& token) {
        auto r = client->Get("/api/v1/auth/me", {{"Authorization", "Bearer " + token}});
        return r ? r->status : 0;
    };
    EXPECT_EQ(me(tokens[0]), 401) << "the oldest tokens are dropped";
    EXPECT_EQ(me(tokens[1]), 401);
    EXPECT_EQ(me(tokens[2]), 200);
    EXPECT_EQ(me(tokens.back()), 200);

    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(post("/api/v1/auth/game-session", "", tokens.back())->status, 200);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM game_sessions"), 20);

    // A token older than the lifetime (30 days by default) is refused, and
    // removed at the next sign-in.
    EXPECT_EQ(count_rows("UPDATE tokens SET created_at = created_at - 31 * 86400 "
                         "WHERE rowid = (SELECT MIN(rowid) FROM tokens) RETURNING 1"),
              1);
    EXPECT_EQ(me(tokens[2]), 401);
    EXPECT_EQ(me(tokens[3]), 200);
    ASSERT_EQ(login("erin", "secret5"), 200);
    EXPECT_EQ(count_rows("SELECT COUNT(*) FROM tokens WHERE created_at < strftime('%s','now') - 30 * 86400"),
              0);
}

TEST_F(Limits, DatabaseAndDataFolderAreTightenedOnEveryStart) {
    fs::create_directories(temp / "data");
    write_file(settings.database, "");
    chmod((temp / "data").c_str(), 0755);
    chmod(settings.database.c_str(), 0644);
    start();
    struct stat st {};
    ASSERT_EQ(stat(settings.database.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((temp / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LimitsProcess, TheLogNamesTheClientAndDropsQueryStrings) {
    TempDir temp;
    write_file(temp / "game/a.txt", "hello");
    {
        ServerProcess server({"--game-dir", (temp / "game").string(), "--data-dir", (temp / "data").string()},
                             temp / "server.log");
        ASSERT_GT(server.port(), 0) << read_file(temp / "server.log");
        httplib::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Get("/api/v1/status?password=hunter2&token=abc"));
    }
    std::string log = read_file(temp / "server.log");
    EXPECT_NE(log.find("127.0.0.1 GET /api/v1/status 200"), std::string::npos) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_EQ(log.find("warning"), std::string::npos) << "no warning on loopback: " << log;
}

TEST_F(Limits, LinksToTheLaunchersOwnFilesAreNotPublished) {
    fs::create_symlink("patches.ini", temp / "game/settings_link.ini");
    fs::create_symlink("a.txt", temp / "game/later_link");
    start();
    EXPECT_EQ(client->Get("/api/v1/files/settings_link.ini")->status, 404);
    EXPECT_EQ(client->Get("/api/v1/files/later_link")->status, 200);
    // Retargeted after the manifest listed it.
    settings.rescan_interval = std::chrono::hours(1);
    client.reset();
    server.reset();
    start();
    fs::remove(temp / "game/later_link");
    fs::create_symlink("patches.ini", temp / "game/later_link");
    auto r = client->Get("/api/v1/files/later_link");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body.find("boni"), std::string::npos);
}

}  // namespace
