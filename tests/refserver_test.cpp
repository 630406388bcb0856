// The reference server, started in-process on 127.0.0.1 with a temporary data
// folder and a tiny game folder, exercised over plain HTTP.
#include <httplib.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/manifest.hpp"
#include "refserver/publish.hpp"
#include "refserver/release_signing.hpp"
#include "refserver/server.hpp"
#include "refserver_process.hpp"
#include "refserver_world.hpp"
#include "support/eventually.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Collected answer of one request: status and headers come from the agent's reply head, the body
// from the streamed chunks. body_json parses without throwing, so a body that is not JSON gives a
// discarded value that a test can check with is_discarded().
struct Response {
    int status = 0;
    core::HttpHeaders headers;
    std::string body;
    json body_json() const { return json::parse(body, nullptr, false); }
    // Gives the "error" string that refusal bodies carry. Any other body is folded into the
    // returned text, so a failing EXPECT_EQ on the message also shows what the server actually
    // sent.
    std::string error() const {
        json j = body_json();
        return j.is_object() && j.contains("error") && j["error"].is_string()
                   ? j["error"].get<std::string>()
                   : "<no error member: " + body + ">";
    }
};

// Each file of the test game folder, as the manifest must list it.
struct GameFile {
    // Path as the manifest writes it, with '/' separators and UTF-8 bytes, not a native filesystem
    // path.
    std::string path;
    std::string content;
};

// Deterministic filler: byte i is (i*131 + seed*7 + i/512) mod 256, so equal size and seed always
// give equal bytes. Example with seed 1: byte 0 is 7 and byte 1 is 131+7 = 138. The i>>9 term
// shifts the pattern every 512 bytes.
std::string bytes_of(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

std::string gunzip(const std::string& data) {
    // Window bits 15 + 16 tell zlib to expect a gzip header and trailer instead of a bare zlib
    // stream. Failures are reported through EXPECT rather than ASSERT, so the caller still gets
    // whatever was inflated.
    z_stream zs{};
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    // inflate returns Z_OK while it makes progress. The loop ends on Z_STREAM_END or on any error
    // code. Each round appends only the part of the 16 KiB buffer that was filled: its size minus
    // the avail_out left over.
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof buffer;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    inflateEnd(&zs);
    // Tells a truncated or corrupt body apart from a complete gzip file, even when the text
    // inflated so far looks right.
    EXPECT_EQ(rc, Z_STREAM_END) << "not a complete gzip stream";
    return out;
}

// How the launcher encodes a manifest path in a file URL.
std::string percent_encode_path(std::string_view path) {
    // Keeps ASCII letters and digits, '-', '.', '_', '~' and '/' unchanged. Every other byte
    // becomes %XX with uppercase hex. The byte is read as unsigned char, so bytes above 0x7F also
    // give two valid digits. Examples: a blank becomes "%20" and '+' becomes "%2B".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Builds the expected uncompressed manifest: one "sha256-hex size 0 path" line per file, sorted by
// path. The vector is taken by value, so sorting never reorders the caller's list. Example:
// {"a.txt","hello"} gives the digest of "hello" followed by " 5 0 a.txt\n".
std::string manifest_text_for(std::vector<GameFile> files) {
    // std::string compares through char_traits<char>, which orders by unsigned byte value. A path
    // holding bytes above 0x7F therefore sorts after ASCII names that share its prefix.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::string text;
    for (const auto& f : files)
        text += core::sha256_hex(f.content) + " " + std::to_string(f.content.size()) + " 0 " + f.path + "\n";
    return text;
}

// Concatenates every regular file below the folder, so a later search covers the database and any
// other file kept beside it. The order is whatever the directory iterator gives, which a substring
// search does not depend on.
std::string all_bytes_below(const fs::path& folder) {
    std::string bytes;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            bytes += read_file(entry.path());
    return bytes;
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// The constructor builds the game folder and the settings but does not start a server. A test may
// change `settings` first and then call start(). Requests go through one agent, whose connection
// stays open between calls.
class RefServerTest : public ::testing::Test {
  protected:
    RefServerTest() {
        game = temp / "game";
        // Each entry covers a case the server must handle: a plain file; a 300,000-byte file; an
        // empty file; a folder name with a blank; a non-ASCII name; a '+' that must be
        // percent-encoded.
        files = {
            {"a.txt", "hello"},
            {"data/sub dir/big.bin", bytes_of(300'000, 1)},  // several stream chunks
            {"data/empty.bin", ""},
            {"data/\xC3\xBC"
             "ber.txt",
             "non-ASCII name"},
            {"data/plus+sign.dat", "plus"},
        };
        // path_from_utf8 turns each manifest-style UTF-8 path into a filesystem path. write_file
        // is expected to create the missing parent folders, such as "data/sub dir".
        for (const auto& f : files)
            write_file(game / core::path_from_utf8(f.path), f.content);
        // Present in the folder but never published.
        write_file(game / "patches.ini", "[patches]\r\nboni=1\r\n");
        // secret.txt sits beside the game folder, never inside it. The path tests search answers
        // for its text to prove nothing outside the folder leaks.
        write_file(temp / "secret.txt", "top secret");
        // link_out has an absolute target outside the folder and must stay out of the manifest.
        // link_in has a relative target inside the folder and is published with its target's
        // content.
        fs::create_symlink(temp / "secret.txt", game / "link_out");
        fs::create_symlink("a.txt", game / "link_in");
        files.push_back({"link_in", "hello"});
        // 2 + 5000 bytes, the 5002 that the status test expects as launcher_size.
        write_file(temp / "launcher.exe", "MZ" + bytes_of(5000, 2));

        // The host, port, id, credits and launch arguments set below are the values the status and
        // game-session tests compare the answers against.
        settings = refserver_test::local_settings(temp / "data" / "accounts.sqlite3", game);
        settings.launcher_file = temp / "launcher.exe";
        settings.game_version = "1.4.2";
        settings.game_host = "10.0.0.5";
        settings.game_port = 7101;
        settings.chat_host = "chat.example";
        settings.chat_port = 7102;
        settings.instance_id = "test-instance";
        settings.credits = "test credits";
        settings.launch_args = {"-foo", "bar"};
    }

    void start() {
        // An ASSERT in a void helper leaves only this helper, not the calling test. After a failed
        // start, `server` stays empty and `base` stays unset.
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // Every request helper prefixes paths with this URL, so the port chosen at start reaches
        // them all.
        base = server->base_url();
    }

    // Closes the client's kept-alive connection first: the server waits for idle
    // connections to time out before it stops.
    void stop_server() {
        // Order matters here: the old agent and its connection are dropped before the server is
        // destroyed.
        agent = core::HttpAgent();
        server.reset();
    }

    Response request(core::HttpMethod method, const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     std::optional<std::string> body = std::nullopt) {
        // The chunk callback appends each piece of the body and returns true to keep reading, so a
        // body of any size arrives whole. On a transport failure the EXPECT reports it, and the
        // Response keeps status 0 and empty headers.
        Response r;
        auto head =
            agent.perform({.method = method, .url = base + path, .headers = std::move(headers), .body = body},
                          {}, [&](std::string_view chunk) {
                              r.body.append(chunk);
                              return true;
                          });
        EXPECT_TRUE(head) << head.error().display();
        if (head) {
            r.status = head->status;
            r.headers = head->headers;
        }
        return r;
    }
    Response get(const std::string& path, const std::string& token = {}) {
        // An empty token adds no Authorization header at all, so the request goes out signed out.
        return request(core::HttpMethod::Get, path, bearer(token));
    }
    Response head(const std::string& path) { return request(core::HttpMethod::Head, path); }
    Response post(const std::string& path, std::optional<std::string> body, const std::string& token = {}) {
        // Content-Type is set only when there is a body. A std::nullopt body, as logout and
        // game-session use, sends a bare POST.
        auto headers = bearer(token);
        if (body)
            headers.emplace_back("Content-Type", "application/json");
        return request(core::HttpMethod::Post, path, std::move(headers), std::move(body));
    }
    static std::vector<std::pair<std::string, std::string>> bearer(const std::string& token) {
        // Gives "Bearer <token>" as the only header, or no header for an empty token.
        if (token.empty())
            return {};
        return {{"Authorization", "Bearer " + token}};
    }
    static std::string credentials(const std::string& username, const std::string& password) {
        // nlohmann's default object keeps its keys sorted, so the dump always reads
        // {"password":…,"username":…} whatever the order written here.
        return json{{"password", password}, {"username", username}}.dump();
    }
    // Registers and returns the token.
    std::string register_user(const std::string& username, const std::string& password) {
        // value() gives "" when the answer has no token member. The boundary checks rely on that
        // when they test for a non-empty result.
        auto r = post("/api/v1/auth/register", credentials(username, password));
        EXPECT_EQ(r.status, 201) << r.body;
        return r.body_json().value("token", "");
    }
    // Sends the target exactly as given: no normalisation of "..", no encoding.
    httplib::Result raw_get(const std::string& target) {
        // A fresh client per call, with URL encoding turned off, so escapes such as "%2e", "%00"
        // and doubled slashes reach the server exactly as written.
        httplib::Client client("127.0.0.1", server->port());
        client.set_url_encode(false);
        return client.Get(target);
    }

    // Declared first, so it is built before `game` is derived from it and destroyed last. Members
    // are destroyed in reverse order, so the agent and the server are gone before the folder is
    // removed.
    TempDir temp;
    fs::path game;
    std::vector<GameFile> files;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    std::string base;
    core::HttpAgent agent;
};

TEST_F(RefServerTest, StatusReportsSettingsManifestTotalsAndLauncher) {
    // The expected totals come from `files`, which holds the five written files plus link_in
    // counted at its target's size. That gives 6 files and 5+300000+0+14+4+5 = 300028 bytes;
    // patches.ini and link_out are not counted.
    start();
    auto r = get("/api/v1/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    json s = r.body_json();
    std::uint64_t total = 0;
    for (const auto& f : files)
        total += f.content.size();
    EXPECT_EQ(s["status"], "online");
    EXPECT_EQ(s["version"], "1.4.2");
    EXPECT_EQ(s["players_online"], 0);
    // The uptime must be an unsigned JSON number. Its value is not checked, since it depends on
    // timing.
    EXPECT_TRUE(s["uptime_secs"].is_number_unsigned());
    EXPECT_EQ(s["game_host"], "10.0.0.5");
    EXPECT_EQ(s["game_port"], 7101);
    EXPECT_EQ(s["chat_host"], "chat.example");
    EXPECT_EQ(s["chat_port"], 7102);
    EXPECT_EQ(s["instance_id"], "test-instance");
    EXPECT_EQ(s["manifest_files"], files.size());
    EXPECT_EQ(s["manifest_bytes"], total);
    EXPECT_EQ(s["launcher_sha256"], core::sha256_hex(read_file(temp / "launcher.exe")));
    // Content-Length counts the launcher's bytes: "MZ" plus 5000 filler bytes.
    EXPECT_EQ(s["launcher_size"], 5002);
    EXPECT_EQ(s["credits"], "test credits");
}

TEST_F(RefServerTest, StatusWithoutLauncherOmitsItsMembersAndDerivesTheVersionFromTheFiles) {
    // Without a configured version the server must derive one from the published files, and
    // without a launcher the two launcher members must be absent rather than null.
    settings.launcher_file.reset();
    settings.game_version.reset();
    start();
    json first = get("/api/v1/status").body_json();
    EXPECT_FALSE(first.contains("launcher_sha256"));
    EXPECT_FALSE(first.contains("launcher_size"));
    std::string version = first["version"];
    EXPECT_FALSE(version.empty());
    EXPECT_EQ(get("/api/v1/status").body_json()["version"], version) << "stable while the files are";

    // The content and the size both change (5 to 7 bytes), so the next status must report a
    // different version.
    write_file(game / "a.txt", "changed");
    EXPECT_NE(get("/api/v1/status").body_json()["version"], version) << "a new file set needs a new version";
}

TEST_F(RefServerTest, NewsComesFromTheFileWithOnlyTheFiveItemMembers) {
    // The first item carries an extra member that must be dropped. The file's own credits must
    // replace settings.credits in the answer.
    write_file(temp / "news.json", R"({"credits": "news credits", "items": [
        {"id": "n2", "date": "2024-05-02", "title": "Patch 1.4", "category": "patch notes",
         "body": "line one\nline two", "extra": 5},
        {"id": "n1", "date": "2024-05-01", "title": "Welcome", "category": "event", "body": ""}]})");
    settings.news_file = temp / "news.json";
    start();
    auto r = get("/api/v1/news");
    ASSERT_EQ(r.status, 200);
    json news = r.body_json();
    EXPECT_EQ(news["credits"], "news credits");
    ASSERT_EQ(news["items"].size(), 2u);
    // The answer item must equal exactly these five members, so any extra member passed through
    // fails the comparison.
    EXPECT_EQ(news["items"][0], (json{{"id", "n2"},
                                      {"date", "2024-05-02"},
                                      {"title", "Patch 1.4"},
                                      {"category", "patch notes"},
                                      {"body", "line one\nline two"}}));
    EXPECT_EQ(news["items"][1]["id"], "n1");

    // An edit shows up without a restart; a broken edit keeps the last good list.
    write_file(temp / "news.json",
               R"([{"id": "n3", "date": "d", "title": "t", "category": "c", "body": "b"}])");
    news = get("/api/v1/news").body_json();
    ASSERT_EQ(news["items"].size(), 1u);
    EXPECT_EQ(news["items"][0]["id"], "n3");
    EXPECT_EQ(news["credits"], "test credits");
    // An item whose id is a number and that lacks the other members makes the file invalid, so the
    // last good list stays in the answer.
    write_file(temp / "news.json", R"([{"id": 7}])");
    EXPECT_EQ(get("/api/v1/news").body_json()["items"][0]["id"], "n3");
}

TEST_F(RefServerTest, NewsWithoutFileIsAnEmptyList) {
    // With no news_file the answer is an empty items array plus the configured credits, still with
    // status 200.
    start();
    auto r = get("/api/v1/news");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body_json(), (json{{"items", json::array()}, {"credits", "test credits"}}));
}

TEST_F(RefServerTest, StartRefusesBadConfiguration) {
    // Each case names a setting change and a fragment that start's error message must contain.
    struct Case {
        const char* name;
        std::function<void(refserver::ServerSettings&)> change;
        const char* message_part;
    };
    // The only item lacks "body", so the refusal must name that member in quotes.
    write_file(temp / "bad_news.json",
               R"({"items": [{"id": "x", "date": "d", "title": "t", "category": "c"}]})");
    // Only one certificate without a key must say both are needed. When both paths are given, the
    // certificate itself must be unreadable: cert.pem and key.pem are never written in this test.
    const Case cases[] = {
        {"missing game folder", [&](auto& s) { s.game_dir = temp / "nope"; }, "game folder not found"},
        {"news item without body", [&](auto& s) { s.news_file = temp / "bad_news.json"; }, "\"body\""},
        {"missing launcher", [&](auto& s) { s.launcher_file = temp / "nope.exe"; }, "launcher file"},
        {"certificate without key", [&](auto& s) { s.tls_cert = temp / "cert.pem"; }, "both"},
        {"unreadable certificate",
         [&](auto& s) {
             s.tls_cert = temp / "cert.pem";
             s.tls_key = temp / "key.pem";
         },
         "TLS certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy of the settings, so no case builds on an earlier one.
        auto s = settings;
        c.change(s);
        auto started = refserver::RefServer::start(s);
        ASSERT_FALSE(started);
        EXPECT_TRUE(contains(started.error(), c.message_part)) << started.error();
    }

    // The second server is given the port the first one actually listens on, so its bind must
    // fail.
    start();
    auto s = settings;
    s.port = server->port();
    auto second = refserver::RefServer::start(s);
    ASSERT_FALSE(second) << "the port is taken";
    EXPECT_TRUE(contains(second.error(), "cannot listen")) << second.error();
}

TEST_F(RefServerTest, RegisterSignInAccountLookupAndSignOut) {
    start();
    auto before = std::chrono::system_clock::now();
    // Registration answers 201 with the account id, the name as sent and a 64-character token. The
    // clock is read before the request to bound created_at.
    auto registered = post("/api/v1/auth/register", credentials("Alice_01", "secret1"));
    ASSERT_EQ(registered.status, 201) << registered.body;
    json account = registered.body_json();
    EXPECT_TRUE(account["account_id"].is_number_integer());
    EXPECT_EQ(account["username"], "Alice_01");
    std::string token = account["token"];
    EXPECT_EQ(token.size(), 64u);

    auto me = get("/api/v1/auth/me", token);
    ASSERT_EQ(me.status, 200) << me.body;
    json info = me.body_json();
    EXPECT_EQ(info["account_id"], account["account_id"]);
    EXPECT_EQ(info["username"], "Alice_01");
    EXPECT_EQ(info["is_admin"], false);
    // created_at is whole seconds since the epoch. The bounds allow one second on each side
    // because both clock readings are truncated to whole seconds.
    auto created = info["created_at"].get<std::int64_t>();
    auto since_epoch = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    EXPECT_GE(created, since_epoch(before) - 1);
    EXPECT_LE(created, since_epoch(std::chrono::system_clock::now()) + 1);

    // Sign-in is case-insensitive on the name and answers with the recorded one.
    auto login = post("/api/v1/auth/login", credentials("alice_01", "secret1"));
    ASSERT_EQ(login.status, 200) << login.body;
    EXPECT_EQ(login.body_json()["username"], "Alice_01");
    EXPECT_EQ(login.body_json()["account_id"], account["account_id"]);
    // Each sign-in gets its own token, so the two sessions can be ended separately.
    std::string second = login.body_json()["token"];
    EXPECT_NE(second, token);

    // Logout revokes only the token it was sent with: the token from the later sign-in keeps
    // working.
    auto logout = post("/api/v1/auth/logout", std::nullopt, token);
    ASSERT_EQ(logout.status, 200) << logout.body;
    EXPECT_FALSE(logout.body_json().is_discarded()) << "the answer must be a JSON value";
    EXPECT_EQ(get("/api/v1/auth/me", token).status, 401) << "a revoked token is refused";
    EXPECT_EQ(get("/api/v1/auth/me", second).status, 200) << "other sessions stay signed in";
}

TEST_F(RefServerTest, RegistrationAndSignInRefusals) {
    start();
    register_user("alice", "secret1");
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        int status;
        std::string message;
    };
    // One message covers every body that is not a JSON object with string username and password
    // members: plain text, an array, a missing member, a number in place of a string.
    const std::string bad_body = "Send a JSON object with a username and a password.";
    // Names must be 3 to 32 characters and may use only letters, digits, '_' and '-'. Passwords
    // must have at least 6 characters. Names are unique without regard to case: "ALICE" collides
    // with "alice". Sign-in refusals give one message for an unknown user and for a wrong password
    // alike.
    const Case cases[] = {
        {"two-letter name", "/api/v1/auth/register", credentials("ab", "secret1"), 400,
         "Username must be 3–32 characters."},
        {"33-letter name", "/api/v1/auth/register", credentials(std::string(33, 'a'), "secret1"), 400,
         "Username must be 3–32 characters."},
        {"full stop in name", "/api/v1/auth/register", credentials("bad.name", "secret1"), 400,
         "Username can use letters, numbers, _ or -."},
        {"blank in name", "/api/v1/auth/register", credentials(" bobby", "secret1"), 400,
         "Username can use letters, numbers, _ or -."},
        {"five-byte password", "/api/v1/auth/register", credentials("bobby", "12345"), 400,
         "Password must be at least 6 characters."},
        {"duplicate name", "/api/v1/auth/register", credentials("alice", "other-pw"), 409,
         "Username already taken."},
        {"duplicate in other case", "/api/v1/auth/register", credentials("ALICE", "other-pw"), 409,
         "Username already taken."},
        {"wrong password", "/api/v1/auth/login", credentials("alice", "secret2"), 401,
         "Invalid username or password."},
        {"unknown user", "/api/v1/auth/login", credentials("nobody", "secret1"), 401,
         "Invalid username or password."},
        {"not JSON", "/api/v1/auth/login", "username=alice", 400, bad_body},
        {"array body", "/api/v1/auth/register", "[]", 400, bad_body},
        {"no password", "/api/v1/auth/register", R"({"username":"bobby"})", 400, bad_body},
        {"number as name", "/api/v1/auth/login", R"({"password":"secret1","username":5})", 400, bad_body},
        {"oversized body", "/api/v1/auth/register", credentials("bobby", std::string(70'000, 'x')), 413,
         "Request too large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.error(), c.message);
    }
    // Boundary names are accepted: 3 and 32 characters of every allowed kind.
    EXPECT_FALSE(register_user("A-b", "secret1").empty());
    // "Z_9-" plus 28 'x' is exactly 32 characters. The password is six bytes long.
    EXPECT_FALSE(register_user("Z_9-" + std::string(28, 'x'), "\xE2\x82\xAC\xE2\x82\xAC").empty());
}

TEST_F(RefServerTest, TokenRoutesRefuseMissingAndInvalidTokens) {
    start();
    std::string token = register_user("alice", "secret1");
    // Every token route is tried with every bad header, so each refusal is checked on GET as well
    // as on POST routes.
    struct Route {
        core::HttpMethod method;
        const char* path;
    };
    const Route routes[] = {{core::HttpMethod::Get, "/api/v1/auth/me"},
                            {core::HttpMethod::Post, "/api/v1/auth/logout"},
                            {core::HttpMethod::Post, "/api/v1/auth/game-session"}};
    struct Header {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* message;
    };
    // A missing header gets "Sign-in required."; any Authorization header that is not a valid
    // Bearer token gets "Invalid or expired token.". The unknown token has a real token's
    // 64-character length, so only the lookup can reject it.
    const Header headers[] = {
        {"no header", {}, "Sign-in required."},
        {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}, "Invalid or expired token."},
        {"other scheme", {{"Authorization", "Basic " + token}}, "Invalid or expired token."},
        {"empty bearer", {{"Authorization", "Bearer "}}, "Invalid or expired token."},
        {"token with extra text", {{"Authorization", "Bearer " + token + "x"}}, "Invalid or expired token."},
    };
    for (const auto& route : routes) {
        for (const auto& h : headers) {
            SCOPED_TRACE(std::string(route.path) + ", " + h.name);
            auto r = request(route.method, route.path, h.headers);
            EXPECT_EQ(r.status, 401) << r.body;
            EXPECT_EQ(r.error(), h.message);
        }
    }
    // The refused attempts with the real token under another scheme or with extra text must not
    // have revoked it.
    EXPECT_EQ(get("/api/v1/auth/me", token).status, 200) << "the refusals revoked nothing";
}

TEST_F(RefServerTest, UnknownRoutesAnswer404WithAJsonError) {
    start();
    // Unknown paths, known paths under the wrong method (POST status, GET login), the files route
    // with no file path, and an extra segment after status all get the same JSON 404.
    const std::pair<core::HttpMethod, const char*> routes[] = {
        {core::HttpMethod::Get, "/api/v1/nope"},         {core::HttpMethod::Get, "/"},
        {core::HttpMethod::Get, "/api/v1/auth/login"},   {core::HttpMethod::Post, "/api/v1/status"},
        {core::HttpMethod::Post, "/api/v1/files/a.txt"}, {core::HttpMethod::Get, "/api/v1/files"},
        {core::HttpMethod::Get, "/api/v1/status/extra"},
    };
    for (const auto& [method, path] : routes) {
        SCOPED_TRACE(path);
        auto r = request(method, path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.error(), "Not found.");
    }
}

TEST_F(RefServerTest, GameSessionsCarryFreshCredentialsAndCountPlayers) {
    start();
    std::string alice = register_user("alice", "secret1");
    std::string bob = register_user("bobby", "secret1");
    // A game session is a POST with no body. Its uid and accid must both equal the account id from
    // /auth/me.
    auto first = post("/api/v1/auth/game-session", std::nullopt, alice);
    ASSERT_EQ(first.status, 200) << first.body;
    json s = first.body_json();
    json me = get("/api/v1/auth/me", alice).body_json();
    EXPECT_EQ(s["uid"], me["account_id"]);
    EXPECT_EQ(s["accid"], me["account_id"]);
    EXPECT_EQ(s["game_host"], "10.0.0.5");
    EXPECT_EQ(s["game_port"], 7101);
    EXPECT_EQ(s["chat_host"], "chat.example");
    EXPECT_EQ(s["chat_port"], 7102);
    EXPECT_EQ(s["instance_id"], "test-instance");
    EXPECT_EQ(s["launch_args"], (json{"-foo", "bar"}));
    // Only a minimum length of 32 characters is required for sid and rootkey. That a second
    // session gets other values is checked below.
    EXPECT_GE(s["sid"].get<std::string>().size(), 32u);
    EXPECT_GE(s["rootkey"].get<std::string>().size(), 32u);
    // players_online counts distinct accounts that hold a session, not sessions. Alice twice still
    // counts 1, and Bob makes 2.
    EXPECT_EQ(get("/api/v1/status").body_json()["players_online"], 1);

    json again = post("/api/v1/auth/game-session", std::nullopt, alice).body_json();
    EXPECT_NE(again["sid"], s["sid"]);
    EXPECT_NE(again["rootkey"], s["rootkey"]);
    EXPECT_EQ(get("/api/v1/status").body_json()["players_online"], 1) << "one player, two sessions";
    ASSERT_EQ(post("/api/v1/auth/game-session", std::nullopt, bob).status, 200);
    EXPECT_EQ(get("/api/v1/status").body_json()["players_online"], 2);
}

TEST_F(RefServerTest, ManifestListsExactlyThePublishableFiles) {
    start();
    auto r = get("/api/v1/manifest.gz");
    ASSERT_EQ(r.status, 200);
    // The manifest goes out as stored gzip bytes with no Content-Encoding, so the test inflates
    // the body itself.
    EXPECT_EQ(r.headers.get("content-encoding"), std::nullopt) << "the client unpacks the file itself";
    // Left out: patches.ini (the launcher's own) and the link that leaves the folder.
    EXPECT_EQ(gunzip(r.body), manifest_text_for(files));
}

TEST_F(RefServerTest, ManifestFollowsChangesToTheFolder) {
    start();
    // These edits cover a size change, a new nested file and a removed file. The same-size rewrite
    // also moves the modification time an hour ahead, so the file differs in content and time
    // while its size stays 300000.
    write_file(game / "a.txt", "hello, world");       // new size
    write_file(game / "data/new/c.txt", "new file");  // added
    fs::remove(game / "data/plus+sign.dat");          // removed
    std::string same_size = bytes_of(300'000, 9);     // same size, new bytes and time
    write_file(game / "data/sub dir/big.bin", same_size);
    fs::last_write_time(game / "data/sub dir/big.bin",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));

    // The expected list holds six entries. plus+sign.dat is gone, and link_in now carries a.txt's
    // new content. manifest_text_for sorts the list, so the order written here does not matter.
    std::vector<GameFile> expected = {{"a.txt", "hello, world"},
                                      {"data/new/c.txt", "new file"},
                                      {"data/sub dir/big.bin", same_size},
                                      {"data/empty.bin", ""},
                                      {"data/\xC3\xBC"
                                       "ber.txt",
                                       "non-ASCII name"},
                                      {"link_in", "hello, world"}};
    EXPECT_EQ(gunzip(get("/api/v1/manifest.gz").body), manifest_text_for(expected));
    EXPECT_EQ(get("/api/v1/status").body_json()["manifest_files"], expected.size());
    // "%2B" is the encoded '+', the form a client uses for the removed file.
    EXPECT_EQ(get("/api/v1/files/data/plus%2Bsign.dat").status, 404) << "removed files are no longer served";
    EXPECT_EQ(get("/api/v1/files/data/new/c.txt").body, "new file");
}

TEST_F(RefServerTest, ManifestWaitsForTheRescanInterval) {
    // With an hour between scans, a change made right after start is not seen, so the manifest
    // bytes stay identical.
    settings.rescan_interval = std::chrono::hours(1);
    start();
    std::string before = get("/api/v1/manifest.gz").body;
    write_file(game / "a.txt", "hello, world");
    EXPECT_EQ(get("/api/v1/manifest.gz").body, before) << "no scan is due yet";
}

TEST_F(RefServerTest, FilesAreServedByTheirEncodedManifestPath) {
    start();
    // Each published file is fetched by its percent-encoded path. GET must return its exact bytes.
    // HEAD must give a Content-Length equal to its size and no body, which checks "0" for the
    // empty file.
    for (const auto& f : files) {
        SCOPED_TRACE(f.path);
        std::string path = "/api/v1/files/" + percent_encode_path(f.path);
        auto r = get(path);
        ASSERT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == f.content) << "body of " << r.body.size() << " bytes differs";
        auto h = head(path);
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.headers.get("content-length").value_or(""), std::to_string(f.content.size()));
        EXPECT_TRUE(h.body.empty());
    }
}

TEST_F(RefServerTest, ASingleRangeIsAnswered206AndOthersWholeOr416) {
    start();
    // Picks the largest file, big.bin with 300,000 bytes, so every range below lies inside it.
    const GameFile* big = &files.front();
    for (const auto& f : files)
        if (f.content.size() > big->content.size())
            big = &f;
    const std::string& body = big->content;
    const std::uint64_t n = body.size();
    ASSERT_GT(n, 100u);
    const std::string path = "/api/v1/files/" + percent_encode_path(big->path);
    // Gives the expected Content-Range. With n = 300000, range(10, 19) is "bytes 10-19/300000",
    // and "bytes=-5" maps to "bytes 299995-299999/300000".
    auto range = [&](std::uint64_t first, std::uint64_t last) {
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(n);
    };
    struct Case {
        std::string name;
        std::string range;
        int status;
        std::string body;
        std::string content_range;  // "" for none
    };
    const Case cases[] = {
        {"rest from an offset", "bytes=40-", 206, body.substr(40), range(40, n - 1)},
        {"closed range", "bytes=10-19", 206, body.substr(10, 10), range(10, 19)},
        {"end beyond the file", "bytes=10-99999999999", 206, body.substr(10), range(10, n - 1)},
        {"last bytes", "bytes=-5", 206, body.substr(n - 5), range(n - 5, n - 1)},
        // Only one range is supported: several get the whole file.
        {"several ranges", "bytes=0-9,20-29", 200, body, ""},
        // httplib refuses a header it cannot parse before the route is reached.
        {"other unit", "items=0-9", 416, "", ""},
        {"starting at the end", "bytes=" + std::to_string(n) + "-", 416, "", "bytes */" + std::to_string(n)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = request(core::HttpMethod::Get, path, {{"Range", c.range}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("content-range").value_or(""), c.content_range);
        // Bodies of 416 answers are not compared; only their status and Content-Range are.
        if (c.status != 416) {
            EXPECT_TRUE(r.body == c.body) << "body of " << r.body.size() << " bytes differs";
            EXPECT_EQ(r.headers.get("content-length").value_or(""), std::to_string(c.body.size()));
        }
    }
}

TEST_F(RefServerTest, PathsLeavingTheGameFolderAreRefused) {
    start();
    // The absolute path of secret.txt, encoded, begins with '/'. Appended after "/files/" it gives
    // a doubled slash.
    std::string secret = percent_encode_path((temp / "secret.txt").string());
    // Each target must give 404 without the secret's text or patches.ini's text in the body. The
    // targets cover dot segments plain and encoded, "./", doubled slashes, absolute paths,
    // backslashes, an encoded NUL, a drive prefix, the outward link, an unpublished file, and a
    // double-encoded "..", which after one decoding is only the literal text "%2e%2e".
    const std::string targets[] = {
        "/api/v1/files/../secret.txt",
        "/api/v1/files/%2e%2e/secret.txt",
        "/api/v1/files/%2E%2E%2Fsecret.txt",
        "/api/v1/files/data%2F..%2F..%2Fsecret.txt",
        "/api/v1/files/a%2F..%2F..%2Fsecret.txt",
        "/api/v1/files/data/../../secret.txt",
        "/api/v1/files/./a.txt",
        "/api/v1/files/data//empty.bin",
        "/api/v1/files/" + secret,               // absolute, encoded: //tmp/…
        "/api/v1/files/%2F" + secret.substr(1),  // absolute with an encoded first slash
        "/api/v1/files/..%5Csecret.txt",         // backslash
        "/api/v1/files/data%5C..%5C..%5Csecret.txt",
        "/api/v1/files/a.txt%00.png",  // NUL
        "/api/v1/files/C:secret.txt",
        "/api/v1/files/link_out",               // link to a file outside the folder
        "/api/v1/files/patches.ini",            // in the folder, not published
        "/api/v1/files/%252e%252e/secret.txt",  // decoded once only
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto r = raw_get(target);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 404);
        EXPECT_FALSE(contains(r->body, "top secret"));
        EXPECT_FALSE(contains(r->body, "boni"));
    }
    // The same raw client does reach an ordinary file, so the 404s above come from the server and
    // not from the client.
    auto plain = raw_get("/api/v1/files/a.txt");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "hello") << "the raw client reaches ordinary files";
}

TEST_F(RefServerTest, LinkRetargetedOutsideAfterTheScanIsRefused) {
    // The hour-long scan interval keeps link_in in the manifest after it is retargeted. The server
    // must therefore check where the link leads when it serves it, not only when it scans.
    settings.rescan_interval = std::chrono::hours(1);  // the manifest still lists the link
    start();
    ASSERT_EQ(get("/api/v1/files/link_in").body, "hello");
    fs::remove(game / "link_in");
    fs::create_symlink(temp / "secret.txt", game / "link_in");
    auto r = get("/api/v1/files/link_in");
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(contains(r.body, "top secret"));
}

// One build per platform side by side, each under its own path with its own
// digest and signature: catches one build served under the other's name.
TEST_F(RefServerTest, LauncherDownloadsCarryTheirDigestLengthAndSignature) {
    // The literal is split after "\x7f" because 'E' is a hex digit: in one literal, "\x7fE" would
    // read as a single escape.
    write_file(temp / "launcher-linux",
               "\x7f"
               "ELF" +
                   bytes_of(6000, 4));
    settings.launcher_linux_file = temp / "launcher-linux";
    write_file(temp / "launcher.exe.minisig", "windows signature\n");
    write_file(temp / "launcher-linux.minisig", "linux signature\n");
    start();
    // Each download path must give its own file's bytes, that file's SHA-256 in x-launcher-sha256,
    // and its Content-Length. The same path plus ".minisig" must give the signature file kept
    // beside it.
    const struct {
        const char* path;
        fs::path file;
    } builds[] = {{"/download/Quorvale-Launcher.exe", temp / "launcher.exe"},
                  {"/download/Quorvale-Launcher-linux-x86_64", temp / "launcher-linux"}};
    for (const auto& build : builds) {
        SCOPED_TRACE(build.path);
        const std::string bytes = read_file(build.file);
        auto h = head(build.path);
        ASSERT_EQ(h.status, 200);
        EXPECT_EQ(h.headers.get("x-launcher-sha256").value_or(""), core::sha256_hex(bytes));
        EXPECT_EQ(h.headers.get("content-length").value_or(""), std::to_string(bytes.size()));
        EXPECT_TRUE(h.body.empty());
        auto g = get(build.path);
        ASSERT_EQ(g.status, 200);
        EXPECT_TRUE(g.body == bytes);
        EXPECT_EQ(g.headers.get("x-launcher-sha256").value_or(""), core::sha256_hex(bytes));
        auto signature = get(std::string(build.path) + ".minisig");
        EXPECT_EQ(signature.status, 200);
        EXPECT_EQ(signature.body, read_file(fs::path(build.file) += ".minisig"));

        // A new build put in place is picked up by the next request.
        std::string next = bytes.substr(0, 4) + bytes_of(7000, 3);
        write_file(fs::path(build.file) += ".new", next);
        fs::rename(fs::path(build.file) += ".new", build.file);
        h = head(build.path);
        EXPECT_EQ(h.headers.get("x-launcher-sha256").value_or(""), core::sha256_hex(next));
        EXPECT_EQ(h.headers.get("content-length").value_or(""), "7004");
    }
    // The status names the Windows build, as before there was a second one.
    EXPECT_EQ(get("/api/v1/status").body_json()["launcher_sha256"],
              core::sha256_hex(read_file(temp / "launcher.exe")));
}

TEST_F(RefServerTest, LauncherDownloadIs404WithoutALauncherFile) {
    settings.launcher_file.reset();
    start();
    // Without launcher_file every download path and its ".minisig" is 404. That includes the
    // second build, which this test never configures.
    for (const char* path :
         {"/download/Quorvale-Launcher.exe", "/download/Quorvale-Launcher-linux-x86_64",
          "/download/Quorvale-Launcher.exe.minisig", "/download/Quorvale-Launcher-linux-x86_64.minisig"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(head(path).status, 404);
        auto g = get(path);
        EXPECT_EQ(g.status, 404);
        EXPECT_EQ(g.error(), "Not found.");
    }
}

TEST_F(RefServerTest, DatabaseHoldsNoPlainPasswordTokenOrSessionKey) {
    start();
    const std::string password = "Pa55-plain-secret";
    std::string t1 = register_user("alice", password);
    auto login = post("/api/v1/auth/login", credentials("alice", password));
    std::string t2 = login.body_json()["token"];
    json session = post("/api/v1/auth/game-session", std::nullopt, t2).body_json();
    // The server is stopped first, so the database files are closed before their bytes are read.
    stop_server();

    std::string bytes = all_bytes_below(settings.database.parent_path());
    // Finding the plain name proves the search reads the stored content, so the secrets' absence
    // below means something.
    ASSERT_TRUE(contains(bytes, "alice")) << "the search does see the file's content";
    EXPECT_TRUE(contains(bytes, core::sha256_hex(t2))) << "tokens are kept as their digest";
    // Neither password, token, session id nor root key may appear anywhere in the data folder, in
    // the exact form that was sent or received.
    for (const std::string& secret :
         {password, t1, t2, session["sid"].get<std::string>(), session["rootkey"].get<std::string>()}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(contains(bytes, secret));
    }
}

TEST_F(RefServerTest, PasswordsAreSaltedSlowHashes) {
    start();
    register_user("alice", "same-password");
    register_user("bobby", "same-password");
    stop_server();
    sqlite3* db = nullptr;
    // Opened read-only after the server stopped, so the test cannot change the accounts it
    // inspects.
    ASSERT_EQ(sqlite3_open_v2(settings.database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT password_salt, password_hash, password_iterations FROM accounts",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    std::vector<std::pair<std::string, std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Copied with the column's explicit byte length, since salts and hashes are binary and may
        // hold NUL bytes.
        auto blob = [&](int col) {
            return std::string(static_cast<const char*>(sqlite3_column_blob(stmt, col)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        };
        rows.emplace_back(blob(0), blob(1));
        EXPECT_EQ(sqlite3_column_int64(stmt, 2), 1000) << "the configured work factor";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    ASSERT_EQ(rows.size(), 2u);
    // The salt is 16 bytes and the hash 32 bytes. Two accounts with one password must differ in
    // both, which shows the salt goes into each hash.
    EXPECT_EQ(rows[0].first.size(), 16u);
    EXPECT_EQ(rows[0].second.size(), 32u);
    EXPECT_NE(rows[0].first, rows[1].first) << "each account has its own salt";
    EXPECT_NE(rows[0].second, rows[1].second) << "equal passwords give different hashes";
}

TEST_F(RefServerTest, AccountsSurviveARestart) {
    // The second start reuses the same settings and thus the same database file. A token issued
    // before the restart must still be accepted.
    start();
    std::string token = register_user("alice", "secret1");
    stop_server();
    start();
    EXPECT_EQ(get("/api/v1/auth/me", token).status, 200);
    EXPECT_EQ(post("/api/v1/auth/login", credentials("alice", "secret1")).status, 200);
}

TEST_F(RefServerTest, ServesHttpsWithTheGivenCertificate) {
    // write_self_signed puts a certificate and key in the two files. Certificate checks are off in
    // the client below because the certificate is self-signed.
    refserver_test::write_self_signed(temp / "cert.pem", temp / "key.pem");
    settings.tls_cert = temp / "cert.pem";
    settings.tls_key = temp / "key.pem";
    start();
    EXPECT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
    httplib::SSLClient client("127.0.0.1", server->port());
    client.enable_server_certificate_verification(false);
    auto r = client.Get("/api/v1/status");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["status"], "online");
    // On the TLS port a plain request must fail outright or get an answer other than 200.
    httplib::Client plain("127.0.0.1", server->port());
    auto refused = plain.Get("/api/v1/status");
    EXPECT_TRUE(!refused || refused->status != 200) << "plain HTTP is not answered on the TLS port";
}

// ---- the qv-refserver program -------------------------------------------

TEST(RefServerProgram, ManifestCommandWritesWhatTheServerServes) {
    // The manifest command must list both files, 3 + 3 = 6 bytes. Its gzip file must equal byte
    // for byte what a server started on the same folder serves.
    TempDir temp;
    write_file(temp / "game/a b/c.txt", "one");
    write_file(temp / "game/d.bin", "two");
    auto out = testsupport::run_program(
        QV_REFSERVER_EXE, {"manifest", (temp / "game").string(), (temp / "manifest.gz").string()});
    ASSERT_EQ(out.exit_status, 0) << out.err;
    EXPECT_TRUE(contains(out.out, "2 files, 6 bytes")) << out.out;
    std::string expected = manifest_text_for({{"a b/c.txt", "one"}, {"d.bin", "two"}});
    EXPECT_EQ(gunzip(read_file(temp / "manifest.gz")), expected);

    refserver::ServerSettings s;
    // Port 0 lets the system choose a free port. port() reads back the one actually bound.
    s.port = 0;
    s.database = temp / "db.sqlite3";
    s.game_dir = temp / "game";
    auto server = refserver::RefServer::start(s);
    ASSERT_TRUE(server) << server.error();
    httplib::Client client("127.0.0.1", (*server)->port());
    auto r = client.Get("/api/v1/manifest.gz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, read_file(temp / "manifest.gz")) << "byte for byte the same gzip file";

    // A missing game folder ends the command with exit status 1 and the same message the server's
    // start gives.
    auto missing = testsupport::run_program(QV_REFSERVER_EXE,
                                            {"manifest", (temp / "nope").string(), (temp / "m.gz").string()});
    EXPECT_EQ(missing.exit_status, 1);
    EXPECT_TRUE(contains(missing.err, "game folder not found")) << missing.err;
}

TEST(RefServerProgram, RefusedCommandLinesExitWith2) {
    // Every line must be refused with exit status 2: no command; an unknown command; a missing
    // folder or served root; port 70000, above 65535; too few iterations; a negative size;
    // rollback with an extra argument; zero valid days.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"frobnicate"},
        {"serve"},  // no game folder
        {"serve", "--game-dir", "g", "--port", "70000"},
        {"serve", "--game-dir", "g", "--pbkdf2-iterations", "10"},
        {"sample-game"},
        {"sample-game", "x", "--size-mb", "-1"},
        {"publish"},
        {"publish", "release"},  // no served root
        {"publish", "--rollback", "release", "served"},
        {"publish", "release", "served", "--valid-days", "0"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(testsupport::run_program(QV_REFSERVER_EXE, args).exit_status, 2);
    }
}

TEST(RefServerProgram, SampleGameIsDeterministicAndCarriesTheClient) {
    TempDir temp;
    // Both runs get the same arguments with different folders, so their manifests must be
    // identical.
    for (const char* folder : {"one", "two"}) {
        auto out = testsupport::run_program(
            QV_REFSERVER_EXE,
            {"sample-game", (temp / folder).string(), "--size-mb", "0.05", "--client", QV_SAMPLE_CLIENT_EXE});
        ASSERT_EQ(out.exit_status, 0) << out.err;
    }
    auto list = [&](const char* folder) {
        auto out = testsupport::run_program(
            QV_REFSERVER_EXE,
            {"manifest", (temp / folder).string(), (temp / (std::string(folder) + ".gz")).string()});
        EXPECT_EQ(out.exit_status, 0) << out.err;
        return gunzip(read_file(temp / (std::string(folder) + ".gz")));
    };
    std::string one = list("one");
    EXPECT_EQ(one, list("two")) << "equal arguments give equal files";

    std::size_t lines = std::count(one.begin(), one.end(), '\n');
    EXPECT_GE(lines, 10u);
    std::uint64_t data_bytes = 0;
    bool nested = false, spaced = false;
    std::istringstream in(one);
    // Each line is "digest size 0 path". The digest is 64 hex characters, so the first blank sits
    // at index 64. Searching from 65 finds the blank after the size, and one more search finds the
    // blank after the 0. For "<64 hex> 3 0 a b/c.txt" that skips to index 69 and keeps "a b/c.txt"
    // with its blank.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string digest, path;
        std::uint64_t size = 0, extra = 0;
        fields >> digest >> size >> extra;
        path = line.substr(line.find(' ', line.find(' ', 65) + 1) + 1);
        // The copied client is left out of the sum, so data_bytes measures only what --size-mb
        // asked for.
        if (path != "tho_client.exe")
            data_bytes += size;
        // Three slashes in a path mean a file four levels down.
        nested |= std::count(path.begin(), path.end(), '/') >= 3;
        spaced |= path.find(' ') != std::string::npos;
    }
    // 0.05 MiB is 52428.8 bytes. A tolerance of 1024 bytes leaves room for small text files.
    EXPECT_NEAR(static_cast<double>(data_bytes), 0.05 * 1048576, 1024)
        << "the requested size, plus small texts";
    EXPECT_TRUE(nested);
    EXPECT_TRUE(spaced);
    EXPECT_EQ(read_file(temp / "one/tho_client.exe"), read_file(QV_SAMPLE_CLIENT_EXE));

    auto no_client = testsupport::run_program(QV_REFSERVER_EXE, {"sample-game", (temp / "three").string(),
                                                                 "--client", (temp / "nope.exe").string()});
    EXPECT_EQ(no_client.exit_status, 1);
    EXPECT_TRUE(contains(no_client.err, "sample client not found")) << no_client.err;
}

TEST(RefServerProgram, SampleClientRecordsArgumentsFolderAndPatches) {
    // The folder name holds a blank, and the arguments include a negative number and a value with
    // a blank. All must reach the client unchanged.
    TempDir temp;
    fs::path folder = temp / "game folder";
    fs::create_directories(folder);
    fs::copy_file(QV_SAMPLE_CLIENT_EXE, folder / "tho_client.exe");
    write_file(folder / "patches.ini", "[patches]\r\nboni=0\r\n");
    std::vector<std::string> args = {"-ip", "10.0.0.5:7001", "-uid", "-5", "-standalone", "two words"};
    auto out = testsupport::run_program(folder / "tho_client.exe", args, {}, folder);
    ASSERT_EQ(out.exit_status, 0) << out.err;
    json run = json::parse(read_file(folder / "client_run.json"));
    EXPECT_EQ(run["args"], json(args));
    // Both sides are made canonical, so links in the temporary path do not make equal folders
    // compare unequal.
    EXPECT_EQ(fs::canonical(run["working_dir"].get<std::string>()), fs::canonical(folder));
    EXPECT_EQ(run["patches_ini"], "[patches]\r\nboni=0\r\n");

    // Without patches.ini the record holds null, not an empty string, and an empty argument list
    // is recorded as an empty array.
    fs::remove(folder / "patches.ini");
    ASSERT_EQ(testsupport::run_program(folder / "tho_client.exe", {}, {}, folder).exit_status, 0);
    run = json::parse(read_file(folder / "client_run.json"));
    EXPECT_EQ(run["args"], json::array());
    EXPECT_TRUE(run["patches_ini"].is_null());
}

// Starts `qv-refserver serve` as its own process and reads the line that tells
// scripts where it listens.
TEST(RefServerProgram, ServePrintsTheChosenPortAndStopsOnSigterm) {
    // The game folder holds one file, so the status must report manifest_files 1.
    TempDir temp;
    write_file(temp / "game/a.txt", "hello");
    refserver_test::ServerProcess server(
        {"--game-dir", (temp / "game").string(), "--data-dir", (temp / "data").string()}, "/dev/null");
    ASSERT_GT(server.pid(), 0) << "the server could not be started";
    const bool announced = server.port() > 0;
    EXPECT_TRUE(announced) << server.announcement();
    if (announced) {
        httplib::Client client("127.0.0.1", server.port());
        auto r = client.Get("/api/v1/status");
        ASSERT_TRUE(r);
        EXPECT_EQ(json::parse(r->body)["manifest_files"], 1);
    }

    // stop() sends SIGTERM and waits up to 60 seconds. The server must then exit normally with
    // status 0, not be killed by the signal.
    const auto status = server.stop(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the server did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// ---- publish: staging, the operator's signature, the switch, rollback ----

constexpr std::uint64_t publish_now = 1'800'000'000;

// Builds the trusted comment a release signature must carry. The default expiry is 30 days after
// publish_now, 30*86400 = 2,592,000 seconds later, so stamp_comment(2) gives "seq=2
// expires=1802592000".
std::string stamp_comment(std::uint64_t seq, std::uint64_t expires = publish_now + 30 * 86400) {
    return "seq=" + std::to_string(seq) + " expires=" + std::to_string(expires);
}

// A served root fed from one release folder; release N holds "release N" in
// data/version.txt beside files that never change.
struct PublishWorld {
    // Release 1 holds a client file, a 70,000-byte map, a relative link b.map to that map, and
    // version.txt. The operator's public key file is written for the signer each world owns.
    PublishWorld() {
        write_file(release / "tho_client.exe", "client");
        write_file(release / "data" / "maps" / "a.map", bytes_of(70'000, 5));
        write_file(release / "data" / "version.txt", "release 1");
        fs::create_symlink("a.map", release / "data" / "maps" / "b.map");
        write_pub(temp / "quorvale-main.pub", signer);
    }
    static void write_pub(const fs::path& file, const testsupport::TestSigner& key) {
        write_file(file, "untrusted comment: minisign public key\n" + key.public_key_line() + "\n");
    }
    refserver::PublishRequest request() const {
        // Every call uses the same folders and key file and the fixed publish_now, so the results
        // never depend on the real clock.
        return {release, served, {temp / "quorvale-main.pub"}, std::nullopt, 30, publish_now};
    }
    std::string staged_manifest() const { return read_file(served / "staging" / "manifest.gz"); }
    void put_signature(const std::string& minisig) const {
        write_file(served / "staging" / "manifest.gz.minisig", minisig);
    }
    // Release `seq` published as an operator does it: stage, sign what was staged, publish.
    void publish(std::uint64_t seq) {
        // Only version.txt changes between releases. The first call must stage and ask for a
        // signature; the second, with a signature over exactly the staged bytes, must publish.
        write_file(release / "data" / "version.txt", "release " + std::to_string(seq));
        auto staged = refserver::publish_release(request());
        ASSERT_TRUE(staged) << staged.error();
        ASSERT_EQ(staged->result, refserver::PublishResult::NeedsSignature) << staged->text;
        put_signature(signer.sign(staged_manifest(), stamp_comment(seq)));
        auto published = refserver::publish_release(request());
        ASSERT_TRUE(published) << published.error();
        ASSERT_EQ(published->result, refserver::PublishResult::Published) << published->text;
    }
    // The seq of the release a link names, 0 when there is none.
    std::uint64_t served_seq(const char* link) const {
        // symlink_status with an error code gives 0 for a missing link instead of throwing. The
        // number is read after the first '-' in the target's name, so "release-2" gives 2.
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(served / link, ec)))
            return 0;
        std::string target = fs::read_symlink(served / link).filename().string();
        return std::stoull(target.substr(target.find('-') + 1));
    }

    TempDir temp;
    fs::path release = temp / "release";
    fs::path served = temp / "srv";
    testsupport::TestSigner signer;
};

// Tests use the world's members directly, and each test gets a fresh world in its own folder.
class Publish : public ::testing::Test, protected PublishWorld {};

// One scripted step and what must follow it: refused or not, a fragment of the text, and the seq
// that current and previous name afterwards (0 for no link).
struct PublishCase {
    const char* name;
    std::uint64_t published_before;  // releases 1..N published first
    // The operator's step; returns what publish (or rollback) said, or its refusal.
    std::function<refserver::Expected<std::string>(PublishWorld&)> step;
    bool refused;
    std::string says;  // in the report or the refusal
    std::uint64_t current, previous;
};

// Stages release 2 and signs what was staged with `sign` (nothing when it gives "").
refserver::Expected<std::string> publish_second(PublishWorld& t,
                                                const std::function<std::string(const std::string&)>& sign) {
    // An empty string from `sign` leaves no signature in staging. The second call then stops again
    // and returns its request for a signature as text.
    write_file(t.release / "data" / "version.txt", "release 2");
    auto staged = refserver::publish_release(t.request());
    if (!staged)
        return refserver::failure(staged.error());
    if (std::string minisig = sign(t.staged_manifest()); !minisig.empty())
        t.put_signature(minisig);
    auto published = refserver::publish_release(t.request());
    if (!published)
        return refserver::failure(published.error());
    return published->text;
}

// Each signature fault must be refused and leave release 1 current with no previous. An unsigned
// stage is not a refusal but prints the signing command. A rollback swaps the two links.
const PublishCase publish_cases[] = {
    {"first publish", 0,
     [](PublishWorld& t) {
         t.publish(1);
         return refserver::Expected<std::string>("done");
     },
     false, "done", 1, 0},
    {"second publish keeps the previous", 1,
     [](PublishWorld& t) {
         return publish_second(t, [&](const std::string& m) { return t.signer.sign(m, stamp_comment(2)); });
     },
     false, "as release-2 (seq 2", 2, 1},
    {"missing signature prints the command and changes nothing", 1,
     [](PublishWorld& t) { return publish_second(t, [](const std::string&) { return std::string(); }); },
     false,
     "    minisign -S -s quorvale-main.key -m manifest.gz -t \"seq=2 expires=" +
         std::to_string(publish_now + 30 * 86400) + "\"\n",
     1, 0},
    {"signature of other bytes", 1,
     [](PublishWorld& t) {
         return publish_second(
             t, [&](const std::string& m) { return t.signer.sign(m + "x", stamp_comment(2)); });
     },
     true, "the file does not match its signature", 1, 0},
    {"trusted comment altered", 1,
     [](PublishWorld& t) {
         return publish_second(t, [&](const std::string& m) {
             return testsupport::flip_signature_bit(t.signer.sign(m, stamp_comment(2)), 2);
         });
     },
     true, "altered", 1, 0},
    {"another key", 1,
     [](PublishWorld& t) {
         return publish_second(
             t, [](const std::string& m) { return testsupport::TestSigner().sign(m, stamp_comment(2)); });
     },
     true, "unknown key", 1, 0},
    {"legacy algorithm", 1,
     [](PublishWorld& t) {
         return publish_second(
             t, [&](const std::string& m) { return t.signer.sign(m, stamp_comment(2), false); });
     },
     true, "pre-hashed", 1, 0},
    {"expired", 1,
     [](PublishWorld& t) {
         return publish_second(
             t, [&](const std::string& m) { return t.signer.sign(m, stamp_comment(2, publish_now)); });
     },
     true, "expired", 1, 0},
    {"no release number", 1,
     [](PublishWorld& t) {
         return publish_second(t, [&](const std::string& m) { return t.signer.sign(m, "channel=beta"); });
     },
     true, "does not say seq=N expires=T", 1, 0},
    {"seq not above the served release", 1,
     [](PublishWorld& t) {
         return publish_second(t, [&](const std::string& m) { return t.signer.sign(m, stamp_comment(1)); });
     },
     true, "refuse this one as rolled back", 1, 0},
    {"rollback", 2, [](PublishWorld& t) { return refserver::roll_back(t.served, publish_now); }, false,
     "Launchers that installed seq 2 refuse seq 1 as rolled back", 1, 2},
    {"rollback without a previous release", 1,
     [](PublishWorld& t) { return refserver::roll_back(t.served, publish_now); }, true, "no previous release",
     1, 0},
};

// Each step either switches to a whole, signed release or leaves the served
// one exactly as it was.
TEST_F(Publish, StagesChecksTheSignatureAndSwitchesOrChangesNothing) {
    // Each case builds its own PublishWorld, so no case sees another's served folder.
    for (const PublishCase& c : publish_cases) {
        SCOPED_TRACE(c.name);
        PublishWorld t;
        for (std::uint64_t seq = 1; seq <= c.published_before; ++seq)
            t.publish(seq);
        auto said = c.step(t);
        EXPECT_EQ(!said, c.refused) << (said ? *said : said.error());
        EXPECT_TRUE(contains(said ? *said : said.error(), c.says)) << (said ? *said : said.error());
        EXPECT_EQ(t.served_seq("current"), c.current);
        EXPECT_EQ(t.served_seq("previous"), c.previous);
        // What is served is release `current`: its files, a signature that covers its manifest.
        const fs::path current = t.served / "current";
        // Whatever the step did, current must hold all of one release. b.map must be a plain file
        // with the map's bytes, and the signature must check against current's manifest with a
        // stamp naming current's seq.
        EXPECT_EQ(read_file(current / "files" / "data" / "version.txt"),
                  "release " + std::to_string(c.current));
        EXPECT_EQ(read_file(current / "files" / "data" / "maps" / "b.map"), bytes_of(70'000, 5));
        EXPECT_FALSE(fs::is_symlink(current / "files" / "data" / "maps" / "b.map"))
            << "nginx follows no links";
        auto key = refserver::read_public_key_file(t.temp / "quorvale-main.pub");
        ASSERT_TRUE(key) << key.error();
        auto checked = refserver::check_manifest_signature(read_file(current / "manifest.gz.minisig"),
                                                           current / "manifest.gz", {*key}, publish_now);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->stamp.seq, c.current);
    }
}

TEST_F(Publish, UnchangedFilesAreSharedWithThePreviousReleaseAndOlderOnesRemoved) {
    // After three releases, only current (3) and previous (2) remain on disk.
    publish(1);
    publish(2);
    publish(3);
    EXPECT_FALSE(fs::exists(served / "releases" / "release-1"));
    const fs::path a = served / "current" / "files" / "data" / "maps" / "a.map";
    const fs::path before = served / "previous" / "files" / "data" / "maps" / "a.map";
    // The unchanged map must be one file with two hard links, one in each kept release.
    // version.txt changed and must be separate files.
    EXPECT_EQ(fs::hard_link_count(a), 2u);
    EXPECT_TRUE(fs::equivalent(a, before)) << "an unchanged file was copied again";
    EXPECT_FALSE(fs::equivalent(served / "current" / "files" / "data" / "version.txt",
                                served / "previous" / "files" / "data" / "version.txt"));
}

// A staged release that waits for its signature is kept while the release folder
// stays the same, and staged afresh (its stale signature gone) once it changes.
TEST_F(Publish, TheStagedReleaseWaitsForItsSignatureUntilTheFolderChanges) {
    // The first call stages and waits. Changing the release after signing must stage again, drop
    // the now stale signature, and still publish nothing.
    auto first = refserver::publish_release(request());
    ASSERT_TRUE(first) << first.error();
    const std::string staged = staged_manifest();
    put_signature(signer.sign(staged, stamp_comment(1)));
    write_file(release / "data" / "version.txt", "changed after signing");
    auto again = refserver::publish_release(request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->result, refserver::PublishResult::NeedsSignature) << again->text;
    EXPECT_NE(staged_manifest(), staged);
    EXPECT_FALSE(fs::exists(served / "staging" / "manifest.gz.minisig"));
    EXPECT_FALSE(fs::exists(served / "current"));
}

// Readers resolve `current` once per request, as nginx and serve do; while it
// is switched back and forth, each one sees a manifest, its signature and its
// files from one release, and the path through the link never goes missing.
TEST_F(Publish, AReaderDuringTheSwitchSeesOneWholeRelease) {
    // Forty files that differ between the two releases make a read that mixes releases likely to
    // fail the digest check.
    for (int i = 0; i < 40; ++i)
        write_file(release / "many" / (std::to_string(i) + ".txt"), "file " + std::to_string(i));
    publish(1);
    for (int i = 0; i < 40; ++i)
        write_file(release / "many" / (std::to_string(i) + ".txt"), "changed " + std::to_string(i));
    publish(2);
    auto key = refserver::read_public_key_file(temp / "quorvale-main.pub");
    ASSERT_TRUE(key) << key.error();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0}, missing{0};
    // `current` is resolved once per round to a real path, and everything after is read through
    // it. A read counts as torn when the signature fails or any file's digest differs from its
    // manifest entry.
    std::thread reader([&] {
        while (!stop) {
            std::error_code ec;
            const fs::path at = fs::canonical(served / "current", ec);
            // The existence check goes through the link again rather than `at`, so a moment with
            // no `current` is counted as missing.
            if (ec || !fs::exists(served / "current" / "manifest.gz", ec)) {
                ++missing;
                continue;
            }
            const std::string gz = read_file(at / "manifest.gz");
            auto signature = refserver::check_manifest_signature(read_file(at / "manifest.gz.minisig"),
                                                                 at / "manifest.gz", {*key}, publish_now);
            auto entries = core::read_manifest_gz(gz);
            bool whole = signature && entries;
            for (std::size_t i = 0; whole && i < entries->size(); ++i)
                whole =
                    core::sha256_hex(read_file(at / "files" / core::path_from_utf8((*entries)[i].path))) ==
                    (*entries)[i].sha256;
            torn += !whole;
            ++reads;
        }
    });
    // Switch until the reader has read many times, whatever the machine's load.
    int switches = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each rollback swaps current and previous. Switching goes on until both 200 switches and 200
    // reads are reached, or until 20 seconds have passed.
    while ((switches < 200 || reads < 200) && std::chrono::steady_clock::now() < until) {
        auto rolled = refserver::roll_back(served, publish_now);
        if (!rolled) {
            ADD_FAILURE() << rolled.error();  // the reader must be joined before the test ends
            break;
        }
        ++switches;
    }
    stop = true;
    reader.join();
    std::cout << reads << " whole-release reads during " << switches << " switches\n";
    EXPECT_GE(reads, 200);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(missing, 0);
}

// `serve --manifest current/manifest.gz --game-dir current/files` follows a
// switch: its manifest, signature and files all come from the new release.
TEST_F(Publish, ServeFollowsTheSwitchWithFilesOfTheSameRelease) {
    // The server's files and its manifest both go through the `current` link, so a switch must
    // change what it serves without a restart.
    publish(1);
    auto settings =
        refserver_test::local_settings(temp / "data" / "accounts.sqlite3", served / "current" / "files");
    settings.manifest_file = served / "current" / "manifest.gz";
    auto started = refserver::RefServer::start(settings);
    ASSERT_TRUE(started) << started.error();
    httplib::Client client("127.0.0.1", (*started)->port());
    auto answer = [&](const std::string& path) {
        auto r = client.Get(path);
        return r && r->status == 200 ? r->body : "<no answer: " + path + ">";
    };
    EXPECT_EQ(answer("/api/v1/files/data/version.txt"), "release 1");
    const std::string first_signature = answer("/api/v1/manifest.gz.minisig");

    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    // A second client polls during the switch. Any refusal, or any body other than release 1 or
    // release 2, counts as odd.
    std::thread poller([&] {
        httplib::Client polling("127.0.0.1", (*started)->port());
        while (!stop) {
            auto r = polling.Get("/api/v1/files/data/version.txt");
            odd += !r || r->status != 200 || (r->body != "release 1" && r->body != "release 2");
        }
    });
    publish(2);
    stop = true;
    poller.join();
    EXPECT_EQ(odd, 0) << "a request during the switch was refused or got neither release";
    // After the switch the manifest, its signature and the files must all come from release 2.
    EXPECT_EQ(answer("/api/v1/manifest.gz"), read_file(served / "current" / "manifest.gz"));
    EXPECT_EQ(answer("/api/v1/manifest.gz.minisig"), read_file(served / "current" / "manifest.gz.minisig"));
    EXPECT_NE(answer("/api/v1/manifest.gz.minisig"), first_signature);
    EXPECT_EQ(answer("/api/v1/files/data/version.txt"), "release 2");
}

// The program as an operator runs it: status 3 and the command that signs, then
// status 0 once the signature is there.
TEST_F(Publish, TheProgramPrintsTheSigningCommandThenSwitches) {
    // Without a signature the program exits 3 and prints the signing command for seq 1. Its own
    // clock is used, not publish_now, so the signature below carries an expiry far above
    // publish_now.
    auto waiting =
        testsupport::run_program(QV_REFSERVER_EXE, {"publish", release.string(), served.string(),
                                                    "--public-key", (temp / "quorvale-main.pub").string()});
    EXPECT_EQ(waiting.exit_status, 3) << waiting.err;
    EXPECT_TRUE(contains(waiting.out, "minisign -S -s quorvale-main.key -m manifest.gz -t \"seq=1 expires="))
        << waiting.out;
    put_signature(signer.sign(staged_manifest(), stamp_comment(1, 4'000'000'000)));
    auto done =
        testsupport::run_program(QV_REFSERVER_EXE, {"publish", release.string(), served.string(),
                                                    "--public-key", (temp / "quorvale-main.pub").string()});
    EXPECT_EQ(done.exit_status, 0) << done.err;
    EXPECT_TRUE(contains(done.out, "now serving")) << done.out;
    // With only one release published there is no previous one, so rollback exits 1.
    auto rollback = testsupport::run_program(QV_REFSERVER_EXE, {"publish", "--rollback", served.string()});
    EXPECT_EQ(rollback.exit_status, 1);
    EXPECT_TRUE(contains(rollback.err, "no previous release")) << rollback.err;
}

}  // namespace
