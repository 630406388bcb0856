// The reference server against what anyone can send without an account:
// oversized and chunked bodies, floods of header lines, many ranges, password guessing, timing of
// unknown names, piles of sessions and tokens, loose file modes, secrets in
// query strings and links to the player's own files. Every server runs on
// 127.0.0.1; every attack is bounded.
#include <openssl/ssl.h>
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
#include "refserver_world.hpp"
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

// A client connection over TCP or TLS that sends exactly the bytes a test chooses.
class RawClient {
  public:
    RawClient(int port, bool tls) : m_fd(connect_local(port)) {
        if (m_fd < 0 || !tls)
            return;
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_fd);
        if (SSL_connect(m_ssl) != 1) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
        if (m_fd >= 0)
            close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    // False when the server stopped reading first.
    bool send(std::string_view bytes) {
        if (!m_ssl)
            return send_all(m_fd, bytes);
        while (!bytes.empty()) {
            int n = SSL_write(m_ssl, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // The next response, its head and a Content-Length body; or whatever came
    // before the connection ended.
    std::string response() {
        for (;;) {
            std::size_t end = m_pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length_at = m_pending.find("Content-Length: ");
                std::size_t total =
                    end + 4 + (length_at < end ? std::stoul(m_pending.substr(length_at + 16, 20)) : 0);
                if (m_pending.size() >= total) {
                    std::string out = m_pending.substr(0, total);
                    m_pending.erase(0, total);
                    return out;
                }
            }
            if (!receive())
                return std::exchange(m_pending, {});
        }
    }
    // Whether the server ends the connection within `wait`, sending nothing more.
    bool closed_within(std::chrono::milliseconds wait) {
        pollfd p{m_fd, POLLIN, 0};
        if (!m_pending.empty() || (m_ssl && SSL_pending(m_ssl) > 0) ||
            poll(&p, 1, static_cast<int>(wait.count())) <= 0)
            return false;
        return !receive();
    }

  private:
    bool receive() {
        char buffer[65536];
        int n = m_ssl ? SSL_read(m_ssl, buffer, sizeof buffer)
                      : static_cast<int>(recv(m_fd, buffer, sizeof buffer, 0));
        if (n <= 0)
            return false;
        m_pending.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    std::string m_pending;
};

const std::string simple_status_request = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n\r\n";

// A status request with `lines` header lines (Host among them) and a header
// block, from the request line to the blank line that ends it, of `bytes`.
std::string status_request(std::size_t lines, std::size_t bytes) {
    std::string out = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n";
    std::size_t room = bytes - out.size() - 2;
    for (std::size_t i = 1; i < lines; ++i) {
        std::size_t size = room / (lines - i);  // name, value and CRLF
        char name[32];
        std::snprintf(name, sizeof name, "X-Fill-%05zu: ", i);
        out += name;
        out.append(size - std::strlen(name) - 2, 'a');
        out += "\r\n";
        room -= size;
    }
    return out + "\r\n";
}

// An in-process server with a small game folder; each test adjusts the settings first.
class Limits : public ::testing::Test {
  protected:
    Limits() {
        write_file(temp / "game/a.txt", "hello");
        write_file(temp / "game/patches.ini", "[patches]\r\nboni=1\r\n");
        settings = local_settings(temp / "data" / "accounts.sqlite3", temp / "game");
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

// qv-refserver as its own process (what only a process shows: its peak memory,
// its log) over a one-file game, its standard error in server.log.
class LimitsProcess : public ::testing::Test {
  protected:
    LimitsProcess() { write_file(temp / "game/a.txt", "hello"); }

    std::vector<std::string> folders() const {
        return {"--game-dir", (temp / "game").string(), "--data-dir", (temp / "data").string()};
    }
    std::string log() const { return read_file(temp / "server.log"); }

    // Starts the server quiet and cheap and has it answer one request: peak
    // memory from here on is what a flood may raise.
    void start_measured() {
        std::vector<std::string> args = folders();
        args.insert(args.end(), {"--pbkdf2-iterations", "1000", "--no-request-log"});
        server = std::make_unique<ServerProcess>(args, temp / "server.log");
        ASSERT_GT(server->port(), 0) << log();
        warm = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        ASSERT_TRUE(warm->Get("/api/v1/status"));
        before = server->memory_kib("VmHWM");
        ASSERT_GT(before, 0u);
    }

    TempDir temp;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<httplib::Client> warm;
    std::uint64_t before = 0;
};

// 8 senders each push up to 100 MiB of chunked body at the sign-in route (and
// 8 more a declared 100 MiB at a file route): the server's peak memory stays
// within a few MiB of where it was.
TEST_F(LimitsProcess, FloodedBodiesDoNotRaiseMemory) {
    ASSERT_NO_FATAL_FAILURE(start_measured());

    const std::string piece = [] {
        std::string chunk(1 << 20, 'x');
        std::ostringstream hex;
        hex << std::hex << chunk.size();
        return hex.str() + "\r\n" + chunk + "\r\n";
    }();
    std::atomic<std::uint64_t> sent{0};
    auto flood = [&](const std::string& head) {
        int fd = connect_local(server->port());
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
    std::uint64_t after = server->memory_kib("VmHWM");
    std::cout << "peak resident " << before << " KiB before, " << after << " KiB after; " << (sent / 1024)
              << " KiB accepted by the kernel from the senders\n";
    EXPECT_LT(after, before + 8 * 1024) << "peak memory grew by " << (after - before) << " KiB";
    auto status = warm->Get("/api/v1/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
}

// The header limits hold for every request of a connection, over TCP and TLS:
// the first, one after an answered request, and one sent right behind
// another. A refused request is answered 431 and its connection closed; one
// within the limits is answered and its connection kept.
TEST_F(Limits, HeaderFloodsAreRefusedOnEveryRequestOfAConnection) {
    write_self_signed(temp / "cert.pem", temp / "key.pem");
    const std::size_t lines = settings.max_header_lines, bytes = settings.max_header_bytes;
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"20 lines as a browser sends", status_request(20, 1500), 200},
        {"the most lines", status_request(lines, 4000), 200},
        {"one line more", status_request(lines + 1, 4000), 431},
        {"the most bytes", status_request(10, bytes), 200},
        {"one byte more", status_request(10, bytes + 1), 431},
        {"a header line of 1 MiB",
         "GET /api/v1/status HTTP/1.1\r\nX: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
        {"a request line past the byte limit",
         "GET /api/v1/status?" + std::string(bytes, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
    };
    // The two cases at the byte limit are exact.
    ASSERT_EQ(cases[3].request.size(), bytes);
    ASSERT_EQ(cases[4].request.size(), bytes + 1);
    enum class Position { First, AfterAnAnswer, Pipelined };
    const std::pair<Position, const char*> positions[] = {{Position::First, "first request"},
                                                          {Position::AfterAnAnswer, "after an answer"},
                                                          {Position::Pipelined, "right behind another"}};
    for (bool tls : {false, true}) {
        settings.tls_cert = tls ? std::optional(temp / "cert.pem") : std::nullopt;
        settings.tls_key = tls ? std::optional(temp / "key.pem") : std::nullopt;
        client.reset();
        server.reset();
        start();
        for (const auto& [position, where] : positions) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name + (tls ? ", TLS, " : ", TCP, ") + where);
                RawClient raw(server->port(), tls);
                ASSERT_TRUE(raw.connected());
                if (position == Position::AfterAnAnswer) {
                    ASSERT_TRUE(raw.send(simple_status_request));
                    ASSERT_EQ(status_of(raw.response()), 200);
                }
                // A refused request may be cut off while it is being sent.
                raw.send(position == Position::Pipelined ? simple_status_request + c.request : c.request);
                if (position == Position::Pipelined) {
                    EXPECT_EQ(status_of(raw.response()), 200);
                }
                std::string answer = raw.response();
                EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
                if (c.status == 431) {
                    EXPECT_NE(answer.find("{\"error\":"), std::string::npos) << answer;
                    EXPECT_TRUE(raw.closed_within(std::chrono::seconds(3)));
                } else {
                    ASSERT_TRUE(raw.send(simple_status_request));
                    EXPECT_EQ(status_of(raw.response()), 200) << "the connection was kept";
                }
            }
        }
    }
}

// Four connections, two of them after an answered request, each send 20,000
// header lines of 4 KB (80 MB). Before the limits, the server held them all
// and grew by some 600 MB; now each is refused after 64 KiB.
TEST_F(LimitsProcess, HeaderFloodsDoNotRaiseMemory) {
    ASSERT_NO_FATAL_FAILURE(start_measured());

    std::string flood = "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 20'000; ++i)
        flood += "X-Flood-" + std::to_string(i) + ": " + std::string(4080, 'a') + "\r\n";
    flood += "\r\n";
    std::vector<int> statuses(4, 0);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        senders.emplace_back([&, i] {
            RawClient raw(server->port(), false);
            if (i % 2 == 1 && !(raw.send(simple_status_request) && status_of(raw.response()) == 200))
                return;
            raw.send(flood);
            statuses[i] = status_of(raw.response());
        });
    }
    for (auto& t : senders)
        t.join();
    std::uint64_t after = server->memory_kib("VmHWM");
    std::cout << "peak resident " << before << " KiB before, " << after << " KiB after the header floods\n";
    EXPECT_LT(after, before + 16 * 1024) << "peak memory grew by " << (after - before) << " KiB";
    EXPECT_EQ(statuses, std::vector<int>(4, 431));
    auto status = warm->Get("/api/v1/status");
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

TEST_F(LimitsProcess, TheLogNamesTheClientAndDropsQueryStrings) {
    {
        ServerProcess server(folders(), temp / "server.log");
        ASSERT_GT(server.port(), 0) << log();
        httplib::Client c("127.0.0.1", server.port());
        ASSERT_TRUE(c.Get("/api/v1/status?password=hunter2&token=abc"));
        // Refused before httplib read the headers, which is where it takes the address from.
        RawClient raw(server.port(), false);
        ASSERT_TRUE(raw.send(status_request(refserver::ServerSettings{}.max_header_lines + 1, 4000)));
        ASSERT_EQ(status_of(raw.response()), 431);
    }
    const std::string text = log();
    EXPECT_NE(text.find("127.0.0.1 GET /api/v1/status 200"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1 GET /api/v1/status 431"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << "no warning on loopback: " << text;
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
