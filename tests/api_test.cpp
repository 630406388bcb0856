/*
 * Exercises the server API functions (status, news, sign-in, register, sign-out, account, game
 * session) against a local TestServer. Each test registers canned replies with server.on, calls a
 * core function through an ApiClient, and checks both the decoded result and the request the
 * server recorded. Failures are classified as LauncherError Json, Server or Network, and their
 * display text begins with a matching prefix. The later groups cover error-message extraction, the
 * body size cap, redirects, TLS refusal, timeouts, base-URL normalisation, credential rules, the
 * one-line server check and keeping secrets out of the debug log.
 */
#include "core/server/api.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/test_server.hpp"

using core::ApiClient;
using core::LauncherError;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

// A complete status record with every member present. ordered_json keeps insertion order in
// dump(), and the tests alter copies of it to break one member at a time.
nlohmann::ordered_json status_json() {
    return {{"status", "online"},
            {"version", "1.2.3"},
            {"players_online", 5},
            {"uptime_secs", 3600},
            {"game_host", "game.example.test"},
            {"game_port", 7777},
            {"chat_host", "chat.example.test"},
            {"chat_port", 7778},
            {"instance_id", "eu-1"},
            {"manifest_files", 42},
            {"manifest_bytes", 123456789},
            {"launcher_sha256", std::string(64, 'a')},
            {"launcher_size", 1024},
            {"credits", "thanks"}};
}

// Holds edge values that must pass through unchanged: a negative uid, accid at the int64 minimum
// (written as max negated minus one, because the literal alone would not fit), an empty game_host
// and chat_port at the 65535 upper bound.
nlohmann::ordered_json session_json() {
    return {{"sid", "session-4d1c"},
            {"rootkey", "root-key-5e2b"},
            {"uid", -7},
            {"accid", -9223372036854775807LL - 1},
            {"game_host", ""},
            {"game_port", 7777},
            {"chat_host", "chat.example.test"},
            {"chat_port", 65535},
            {"instance_id", "eu-1"},
            {"launch_args", {"-x", "-y"}}};
}

// Each test gets a fresh server and a client aimed at it. server is declared before client, and
// members are initialised in declaration order, so base_url() is ready when the client is created.
class Api : public ::testing::Test {
  protected:
    // The one request the server saw.
    RecordedRequest only_request() {
        // EXPECT rather than ASSERT, so a wrong request count is reported while the test goes on.
        // An empty list returns a default request instead of calling front() on an empty vector.
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? RecordedRequest{} : requests.front();
    }

    TestServer server;
    ApiClient client = ApiClient::create(server.base_url());
};

// ASSERT_FALSE inside a void helper returns only from the helper, and error() is not reached for a
// successful result.
void expect_json_error(const core::Result<void>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<LauncherError::Json>()) << r.error().display();
}

}  // namespace

// ---- status and news --------------------------------------------------------

TEST_F(Api, FetchStatusDecodesEveryMemberWithAPlainGet) {
    // A Reply that sets only a body is served as a success, as the decode check that follows
    // relies on.
    server.on("GET", "/api/v1/status", Reply{.body = status_json().dump()});
    auto status = core::fetch_status(client);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status,
              (core::ServerStatus{"online", "1.2.3", 5, 3600, "game.example.test", 7777, "chat.example.test",
                                  7778, "eu-1", 42, 123456789, std::string(64, 'a'), 1024, "thanks"}));

    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/status");
    // A plain GET carries no Authorization, User-Agent or Content-Type header and an empty body.
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_FALSE(request.has_header("User-Agent"));
    EXPECT_FALSE(request.has_header("Content-Type"));
    EXPECT_EQ(request.body, "");
}

// Both launcher members are optional: removing them and setting them to null each decode to empty
// optionals.
TEST_F(Api, StatusLauncherMembersMayBeAbsentOrNull) {
    auto absent = status_json();
    absent.erase("launcher_sha256");
    absent.erase("launcher_size");
    auto null = status_json();
    null["launcher_sha256"] = nullptr;
    null["launcher_size"] = nullptr;
    // The route is registered again on each pass, and the second pass relies on getting the newer
    // reply.
    for (const auto& body : {absent, null}) {
        server.on("GET", "/api/v1/status", Reply{.body = body.dump()});
        auto status = core::fetch_status(client);
        ASSERT_TRUE(status) << status.error().display();
        EXPECT_FALSE(status->launcher_sha256);
        EXPECT_FALSE(status->launcher_size);
    }
}

// Any deviation from a full, well-typed record, or any extra text after it, is a Json error.
// rfind(prefix, 0) == 0 checks that the display text starts with "json error: ".
TEST_F(Api, StatusThatIsNotACompleteRecordIsAJsonError) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Returns the dumped status with one member replaced. It is used for out-of-range values:
    // players_online -1 and game_port 70000, which is above 65535.
    auto change = [](const char* member, nlohmann::ordered_json value) {
        auto j = status_json();
        j[member] = std::move(value);
        return j.dump();
    };
    auto without_credits = status_json();
    without_credits.erase("credits");
    const Case cases[] = {
        {"lacks credits", without_credits.dump()},
        {"players_online -1", change("players_online", -1)},
        {"game_port 70000", change("game_port", 70000)},
        {"version null", change("version", nullptr)},
        {"empty body", ""},
        {"text after the record", status_json().dump() + " ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("GET", "/api/v1/status", Reply{.body = c.body});
        auto status = core::fetch_status(client);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is<LauncherError::Json>());
        EXPECT_EQ(status.error().display().rfind("json error: ", 0), 0u) << status.error().display();
    }
}

// A 302 with a relative Location is followed, and the status is decoded from the second path.
TEST_F(Api, RedirectsAreFollowed) {
    server.on("GET", "/api/v1/status", Reply{.status = 302, .headers = {{"Location", "/moved"}}});
    server.on("GET", "/moved", Reply{.body = status_json().dump()});
    auto status = core::fetch_status(client);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->version, "1.2.3");
}

// Items keep the server's order. Unknown members ("x", "extra") are ignored, and date is kept as
// text rather than parsed, so "yesterday" passes.
TEST_F(Api, NewsKeepsTheServersOrder) {
    server.on("GET", "/api/v1/news", Reply{.body = R"({"items":[
                  {"id":"2","date":"2024-05-02","title":"Patch","category":"patch","body":"a\nb","x":1},
                  {"id":"1","date":"yesterday","title":"Event","category":"event","body":""}],
                  "credits":"c","extra":[1,2]})"});
    auto news = core::fetch_news(client);
    ASSERT_TRUE(news) << news.error().display();
    EXPECT_EQ(news->items, (std::vector<core::NewsItem>{{"2", "2024-05-02", "Patch", "patch", "a\nb"},
                                                        {"1", "yesterday", "Event", "event", ""}}));
    EXPECT_EQ(news->credits, "c");
    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/news");
    EXPECT_FALSE(request.has_header("Authorization"));

    // An empty items array with empty credits is still a valid answer.
    server.on("GET", "/api/v1/news", Reply{.body = R"({"items":[],"credits":""})"});
    news = core::fetch_news(client);
    ASSERT_TRUE(news) << news.error().display();
    EXPECT_TRUE(news->items.empty());
}

// Missing credits, a numeric id, an item without body, or items given as an object each fail the
// whole list as a Json error rather than dropping the bad part.
TEST_F(Api, OneBadNewsItemOrNoCreditsFailsTheWholeList) {
    for (const char* body : {
             R"({"items":[]})",
             R"({"items":[{"id":"1","date":"d","title":"t","category":"c","body":"b"},
                          {"id":2,"date":"d","title":"t","category":"c","body":"b"}],"credits":""})",
             R"({"items":[{"id":"1","date":"d","title":"t","category":"c"}],"credits":""})",
             R"({"items":{},"credits":""})",
         }) {
        SCOPED_TRACE(body);
        server.on("GET", "/api/v1/news", Reply{.body = body});
        auto news = core::fetch_news(client);
        ASSERT_FALSE(news);
        EXPECT_TRUE(news.error().is<LauncherError::Json>());
    }
}

// ---- accounts ----------------------------------------------------------------

TEST_F(Api, SignInAndRegisterPostTheCredentialsAsCompactJson) {
    // sign_in and register_account share one signature, so the same checks run through a function
    // pointer for both paths.
    struct Case {
        const char* path;
        core::Result<core::AuthResponse> (*operation)(ApiClient&, std::string_view, std::string_view);
    };
    for (const Case& c : {Case{"/api/v1/auth/login", &core::sign_in},
                          Case{"/api/v1/auth/register", &core::register_account}}) {
        SCOPED_TRACE(c.path);
        // Requests are cleared so that only_request sees just this pass's request.
        server.clear_requests();
        server.on("POST", c.path, Reply{.body = R"({"account_id":-3,"username":"bob","token":"tok-1"})"});
        // The username is sent trimmed ("  bob  " becomes "bob"). The body is compact JSON with
        // keys in sorted order, so password comes before username.
        auto auth = c.operation(client, "  bob  ", "secret1");
        ASSERT_TRUE(auth) << auth.error().display();
        EXPECT_EQ(*auth, (core::AuthResponse{-3, "bob", "tok-1"}));

        auto request = only_request();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.body, R"({"password":"secret1","username":"bob"})");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_FALSE(request.has_header("Authorization"));
        EXPECT_FALSE(request.has_header("User-Agent"));
    }
}

TEST_F(Api, PasswordIsSentExactlyAsTyped) {
    server.on("POST", "/api/v1/auth/login",
              Reply{.body = R"({"account_id":1,"username":"bob","token":"t"})"});
    ASSERT_TRUE(core::sign_in(client, "bob", "      "));
    ASSERT_TRUE(core::sign_in(client, "bob", " p\"w\\\xE2\x82\xAC "));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"password":"      ","username":"bob"})");
    EXPECT_EQ(requests[1].body, "{\"password\":\" p\\\"w\\\\\xE2\x82\xAC \",\"username\":\"bob\"}");
}

// A 401 whose JSON has a string "error" member becomes a Server error carrying the status and that
// message.
TEST_F(Api, RefusedSignInCarriesTheServersMessage) {
    server.on("POST", "/api/v1/auth/login", Reply{.status = 401, .body = R"({"error":"Wrong password."})"});
    auto auth = core::sign_in(client, "bob", "secret1");
    ASSERT_FALSE(auth);
    ASSERT_TRUE(auth.error().is<LauncherError::Server>());
    EXPECT_EQ(auth.error().as<LauncherError::Server>().status, 401);
    EXPECT_EQ(auth.error().display(), "server error (401): Wrong password.");
}

// A string account_id, a missing token and a fractional account_id each fail as Json.
TEST_F(Api, AuthResponseMustBeComplete) {
    for (const char* body :
         {R"({"account_id":"1","username":"bob","token":"t"})", R"({"account_id":1,"username":"bob"})",
          R"({"account_id":1.5,"username":"b","token":"t"})"}) {
        SCOPED_TRACE(body);
        server.on("POST", "/api/v1/auth/register", Reply{.body = body});
        auto auth = core::register_account(client, "bob", "secret1");
        ASSERT_FALSE(auth);
        EXPECT_TRUE(auth.error().is<LauncherError::Json>());
    }
}

// Sign-out sends the token as "Bearer tok-1" and posts no body and no Content-Type.
TEST_F(Api, SignOutPostsTheTokenWithoutABody) {
    server.on("POST", "/api/v1/auth/logout", Reply{.body = "{}"});
    ASSERT_TRUE(core::sign_out(client, "tok-1"));
    auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/logout");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.has_header("Content-Type"));
    EXPECT_FALSE(request.has_header("User-Agent"));
}

// Any single JSON value counts as a successful sign-out. An empty body, plain text, or two values
// in a row is a Json error, and a 401 is a Server error.
TEST_F(Api, SignOutAcceptsAnyJsonValueButNothingElse) {
    for (const char* body : {"null", "true", "3", "\"bye\"", "[1]", R"({"ok":true})"}) {
        SCOPED_TRACE(body);
        server.on("POST", "/api/v1/auth/logout", Reply{.body = body});
        auto r = core::sign_out(client, "t");
        EXPECT_TRUE(r) << r.error().display();
    }
    for (const char* body : {"", "ok", "{} {}"}) {
        SCOPED_TRACE(body);
        server.on("POST", "/api/v1/auth/logout", Reply{.body = body});
        expect_json_error(core::sign_out(client, "t"));
    }
    server.on("POST", "/api/v1/auth/logout", Reply{.status = 401, .body = "{}"});
    auto refused = core::sign_out(client, "t");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<LauncherError::Server>());
}

// The token is sent exactly as given, space included. The unknown "x" member is ignored, and
// is_admin given as a string fails as Json.
TEST_F(Api, FetchAccountSendsTheBearerToken) {
    server.on("GET", "/api/v1/auth/me",
              Reply{.body = R"({"account_id":12,"username":"Bob","created_at":-5,"is_admin":true,"x":{}})"});
    auto account = core::fetch_account(client, "tok 2");
    ASSERT_TRUE(account) << account.error().display();
    EXPECT_EQ(*account, (core::AccountInfo{12, "Bob", -5, true}));
    auto request = only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/auth/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok 2");

    server.on("GET", "/api/v1/auth/me",
              Reply{.body = R"({"account_id":12,"username":"Bob","created_at":1,"is_admin":"yes"})"});
    auto bad = core::fetch_account(client, "t");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().is<LauncherError::Json>());
}

// ---- game session ----------------------------------------------------------------

TEST_F(Api, GameSessionIsReturnedUnchanged) {
    // An unknown nested member is ignored and every known member comes back unchanged.
    auto body = session_json();
    body["unknown"] = {{"nested", true}};
    server.on("POST", "/api/v1/auth/game-session", Reply{.body = body.dump()});
    auto session = core::create_game_session(client, "tok-3");
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(*session, (core::GameSessionResponse{"session-4d1c",
                                                   "root-key-5e2b",
                                                   -7,
                                                   -9223372036854775807LL - 1,
                                                   "",
                                                   7777,
                                                   "chat.example.test",
                                                   65535,
                                                   "eu-1",
                                                   {"-x", "-y"}}));
    auto request = only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/auth/game-session");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-3");
    // Like sign-out, the game-session POST carries no body and no Content-Type.
    EXPECT_EQ(request.body, "");
    EXPECT_FALSE(request.has_header("Content-Type"));
}

TEST_F(Api, IncompleteGameSessionIsAJsonError) {
    struct Case {
        const char* name;
        nlohmann::ordered_json body;
    };
    // A discarded value marks the member for removal instead of being stored, so one helper builds
    // both the missing-member and the wrong-value cases.
    auto change = [](const char* member, nlohmann::ordered_json value) {
        auto j = session_json();
        if (value.is_discarded())
            j.erase(member);
        else
            j[member] = std::move(value);
        return j;
    };
    const Case cases[] = {
        {"launch_args missing", change("launch_args", nlohmann::ordered_json::value_t::discarded)},
        {"launch_args holding a number", change("launch_args", {"-x", 5})},
        {"chat_port above 65535", change("chat_port", 65536)},
        {"sid null", change("sid", nullptr)},
        {"uid fractional", change("uid", 1.5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", "/api/v1/auth/game-session", Reply{.body = c.body.dump()});
        auto session = core::create_game_session(client, "t");
        ASSERT_FALSE(session);
        EXPECT_TRUE(session.error().is<LauncherError::Json>()) << session.error().display();
    }
}

// Tokens containing CR, LF or NUL would break the header, so all three token calls fail as Network
// errors and the server sees no request at all.
TEST_F(Api, TokensThatCannotStandInAHeaderAreNeverSent) {
    for (const std::string& token :
         {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto account = core::fetch_account(client, token);
        ASSERT_FALSE(account);
        EXPECT_TRUE(account.error().is<LauncherError::Network>());
        auto session = core::create_game_session(client, token);
        ASSERT_FALSE(session);
        EXPECT_TRUE(session.error().is<LauncherError::Network>());
        auto out = core::sign_out(client, token);
        ASSERT_FALSE(out);
        EXPECT_TRUE(out.error().is<LauncherError::Network>());
    }
    EXPECT_TRUE(server.requests().empty());
}

// ---- error statuses and body limits ------------------------------------------------

TEST_F(Api, ErrorStatusMessages) {
    // An HTML error page built to exactly 5000 bytes, used to show that a non-JSON body is cut to
    // its first 200 characters.
    std::string html = "<!DOCTYPE html>\n<html>\r\n<body>\n";
    while (html.size() < 5000)
        html += "<p>Bad gateway, try again later.</p>\n";
    html.resize(5000);
    // 300 characters of error text: a string "error" member is kept whole, with no 200-character
    // cut.
    std::string long_error(300, 'e');
    // 300 two-byte characters make 600 bytes; cutting to 200 characters keeps 400 bytes, hence
    // substr(0, 400).
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\xC3\xA9";

    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;
    };
    // The message is the "error" string verbatim (not trimmed, not cut, even when empty) only when
    // the body is exactly one JSON value with a single string "error". Otherwise it is the raw
    // body cut to 200 characters, with invalid UTF-8 bytes replaced by U+FFFD (EF BF BD). Status
    // 300 also counts as failure.
    const Case cases[] = {
        {"error string longer than 200 characters, uncut", 404, R"({"error":")" + long_error + R"("})",
         long_error},
        {"error string with escapes and other members", 400, R"({"code":7,"error":"Bad \"name\"\n"})",
         "Bad \"name\"\n"},
        {"error string not trimmed", 409, R"({"error":"  taken  "})", "  taken  "},
        {"empty error string", 418, R"({"error":""})", ""},
        {"error null gives the raw body", 500, R"({"error":null})", R"({"error":null})"},
        {"error absent gives the raw body", 500, R"({"message":"x"})", R"({"message":"x"})"},
        {"error not a string gives the raw body", 500, R"({"error":5})", R"({"error":5})"},
        {"duplicate error member gives the raw body", 500, R"({"error":"a","error":"b"})",
         R"({"error":"a","error":"b"})"},
        {"trailing data gives the raw body", 500, R"({"error":"a"} x)", R"({"error":"a"} x)"},
        {"HTML page cut to 200 characters", 502, html, html.substr(0, 200)},
        {"200 characters, not bytes", 500, accents, accents.substr(0, 400)},
        {"empty body", 503, "", ""},
        {"plain text kept as it is", 500, "  down for maintenance \n", "  down for maintenance \n"},
        {"invalid UTF-8 replaced", 500, "\xFF\xFEoops\xC3", "\xEF\xBF\xBD\xEF\xBF\xBDoops\xEF\xBF\xBD"},
        {"status 300 is not success", 300, status_json().dump(), status_json().dump().substr(0, 200)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text/html content type does not stop a JSON error member from being read.
        server.on("GET", "/api/v1/status",
                  Reply{.status = c.status, .body = c.body, .content_type = "text/html"});
        auto status = core::fetch_status(client);
        ASSERT_FALSE(status);
        ASSERT_TRUE(status.error().is<LauncherError::Server>()) << status.error().display();
        const auto& server_error = status.error().as<LauncherError::Server>();
        EXPECT_EQ(server_error.status, c.status);
        EXPECT_EQ(server_error.message, c.message);
        EXPECT_EQ(status.error().display(), "server error (" + std::to_string(c.status) + "): " + c.message);
        // server_error_message gives the same text straight from the body, without a request.
        EXPECT_EQ(core::server_error_message(c.body), c.message);
    }
}

// The cap is max_json_body_bytes (10485760). A body of exactly that size decodes; one byte more
// fails as a Network error for both 200 and 500.
TEST_F(Api, BodiesAreCappedAtTenMebibytesWhateverTheStatus) {
    // A valid status padded to an exact size with an unknown member.
    auto padded = [](std::size_t size) {
        std::string body = status_json().dump();
        body.pop_back();
        body += R"(,"pad":")";
        body += std::string(size - body.size() - 2, ' ');
        body += "\"}";
        return body;
    };
    server.on("GET", "/api/v1/status", Reply{.body = padded(core::max_json_body_bytes)});
    auto at_limit = core::fetch_status(client);
    ASSERT_TRUE(at_limit) << at_limit.error().display();

    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        server.on("GET", "/api/v1/status",
                  Reply{.status = status, .body = padded(core::max_json_body_bytes + 1)});
        auto over = core::fetch_status(client);
        ASSERT_FALSE(over);
        ASSERT_TRUE(over.error().is<LauncherError::Network>()) << over.error().display();
        EXPECT_EQ(over.error().display(), "network error: response body larger than 10485760 bytes");
    }
}

// ---- transport failures ------------------------------------------------------

TEST(ApiNetwork, NothingListeningIsANetworkError) {
    // With nothing listening, the call fails as a Network error whose text starts with "network
    // error: ".
    auto client = ApiClient::create(testsupport::unused_local_url());
    auto status = core::fetch_status(client);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is<LauncherError::Network>());
    EXPECT_EQ(status.error().display().rfind("network error: ", 0), 0u);
}

// The certificate is refused during the handshake, so the error text mentions "certificate" and
// the server records no request.
TEST(ApiNetwork, SelfSignedCertificateIsRefused) {
    QV_REQUIRE_TLS_SERVER();
    TestServer server(TestServer::Mode::HttpsSelfSigned);
    server.on("GET", "/api/v1/status", Reply{.body = status_json().dump()});
    auto client = ApiClient::create(server.base_url());
    auto status = core::fetch_status(client);
    ASSERT_FALSE(status);
    ASSERT_TRUE(status.error().is<LauncherError::Network>());
    EXPECT_NE(status.error().display().find("certificate"), std::string::npos) << status.error().display();
    EXPECT_TRUE(server.requests().empty());
}

// The client trusts only the secure server's certificate. A 307 from https to http is refused as a
// Network error and the plain server receives nothing, while a 307 that stays on the same https
// server is followed.
TEST(ApiNetwork, SignInRedirectedFromHttpsToHttpSendsNoPassword) {
    QV_REQUIRE_TLS_SERVER();
    TestServer secure(TestServer::Mode::HttpsSelfSigned);
    TestServer plain;
    const std::string auth = R"({"account_id":1,"username":"bob","token":"t"})";
    plain.on("POST", "/api/v1/auth/login", Reply{.body = auth});
    secure.on("POST", "/api/v1/auth/other", Reply{.body = auth});
    auto client = ApiClient::create(secure.base_url());
    client.agent().trust_certificates(secure.certificate_pem());

    // A 307 repeats the POST, password and all, wherever it points.
    secure.on("POST", "/api/v1/auth/login",
              Reply{.status = 307, .headers = {{"Location", plain.base_url() + "/api/v1/auth/login"}}});
    auto refused = core::sign_in(client, "bob", "hunter2");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<LauncherError::Network>()) << refused.error().display();
    EXPECT_TRUE(plain.requests().empty());

    // Staying on https, the redirect is still followed.
    secure.on("POST", "/api/v1/auth/login",
              Reply{.status = 307, .headers = {{"Location", "/api/v1/auth/other"}}});
    auto followed = core::sign_in(client, "bob", "hunter2");
    ASSERT_TRUE(followed) << followed.error().display();
    EXPECT_EQ(secure.count("POST", "/api/v1/auth/other"), 1u);
}

// 2000 bytes in 100-byte chunks with 100 ms pauses take about 2 s. The 300 ms total limit must end
// the call well before the 1500 ms bound.
TEST(ApiNetwork, SlowBodyHitsTheOverallTimeout) {
    TestServer server;
    // 2 s of trickling body against a 300 ms limit for the whole request.
    server.on(
        "GET", "/api/v1/status",
        Reply{.body = std::string(2000, ' '), .chunk = 100, .chunk_pause = std::chrono::milliseconds(100)});
    auto client = ApiClient::create(server.base_url(), {.total = std::chrono::milliseconds(300)});
    auto start = std::chrono::steady_clock::now();
    auto status = core::fetch_status(client);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is<LauncherError::Network>()) << status.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(ApiNetwork, ConnectionLostInTheBodyIsANetworkError) {
    TestServer server;
    // The connection drops partway through the body, which must surface as a Network error rather
    // than a Json error.
    server.on("GET", "/api/v1/status", Reply{.body = status_json().dump(), .drop_after = 10});
    auto client = ApiClient::create(server.base_url());
    auto status = core::fetch_status(client);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().is<LauncherError::Network>()) << status.error().display();
}

// ---- server URL --------------------------------------------------------------

TEST(ApiClientUrl, BlanksAndTrailingSlashesAreRemoved) {
    // Leading and trailing whitespace, including non-ASCII spaces, and any trailing slashes are
    // stripped from the base URL. A path prefix is kept, so requests go under /prefix.
    TestServer server;
    server.on("GET", "/api/v1/status", Reply{.body = status_json().dump()});
    server.on("GET", "/prefix/api/v1/status", Reply{.body = status_json().dump()});
    const std::string base = server.base_url();
    struct Case {
        std::string url;
        std::string base_url;
        std::string path;
    };
    const Case cases[] = {
        {base, base, "/api/v1/status"},
        {"  " + base + "//  ", base, "/api/v1/status"},
        {"\t" + base + "/\n", base, "/api/v1/status"},
        {"\xE2\x80\x83" + base + "\xC2\xA0", base, "/api/v1/status"},
        {base + "/prefix///", base + "/prefix", "/prefix/api/v1/status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        server.clear_requests();
        auto client = ApiClient::create(c.url);
        EXPECT_EQ(client.base_url(), c.base_url);
        auto status = core::fetch_status(client);
        EXPECT_TRUE(status) << status.error().display();
        EXPECT_EQ(server.count("GET", c.path), 1u);
    }
}

// A URL that is empty after trimming leaves base_url empty, and the fetch fails as a Network error
// instead of reaching some server.
TEST(ApiClientUrl, BlankOrSlashOnlyUrlFailsAsNetworkError) {
    for (const char* url : {"", "   ", "/", "///", " / "}) {
        SCOPED_TRACE(url);
        auto client = ApiClient::create(url);
        EXPECT_EQ(client.base_url(), "");
        auto status = core::fetch_status(client);
        ASSERT_FALSE(status);
        EXPECT_TRUE(status.error().is<LauncherError::Network>()) << status.error().display();
    }
}

// ---- credentials rules -------------------------------------------------------

TEST(ValidateCredentials, RulesInOrder) {
    // The checks run in order: username length, then username characters, then password length;
    // the first failure returns its message. Lengths are counted after trimming.
    const std::string length = "Username must be 3–32 characters.";
    const std::string chars = "Username can use letters, numbers, _ or -.";
    const std::string password = "Password must be at least 6 characters.";
    struct Case {
        std::string username;
        std::string password;
        std::string result;  // the trimmed username, or the message
        bool ok;
    };
    // "  ab  " trims to 2 and fails length. The 4-byte accented name passes length but fails the
    // character rule, while the 2-byte one fails length, so the username is measured in bytes.
    // "ab"/"1" and "b.b"/"1" show the username rules reported before the password rule.
    const Case cases[] = {
        {"abc", "secret", "abc", true},
        {std::string(32, 'a'), "secret", std::string(32, 'a'), true},
        {"ab", "secret", length, false},
        {std::string(33, 'a'), "secret", length, false},
        {"  bob  ", "secret", "bob", true},
        {"\xC2\xA0"
         "bob\xE2\x80\x83",
         "secret", "bob", true},
        {"  ab  ", "secret", length, false},
        {"bob.smith", "secret", chars, false},
        {"bob smith", "secret", chars, false},
        {"A-b_1", "secret", "A-b_1", true},
        {"\xC3\xA9\xC3\xA9", "secret", chars, false},  // two letters, four bytes: long enough, not allowed
        {"\xC3\xA9", "secret", length, false},
        {"bob", "12345", password, false},
        {"bob", "\xE2\x82\xAC\xE2\x82\xAC", "bob", true},  // two characters, six bytes
        {"bob", "      ", "bob", true},
        {"ab", "1", length, false},
        {"b.b", "1", chars, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.username + " / " + c.password);
        auto r = core::validate_credentials(c.username, c.password);
        ASSERT_EQ(r.has_value(), c.ok);
        // On success the result holds the trimmed username; on failure it holds the message.
        EXPECT_EQ(c.ok ? *r : r.error(), c.result);
    }
}

// ---- the check-only server line ------------------------------------------------

TEST(PrintServerLine, OkOrUnreachableWithTheErrorText) {
    // Each call prints exactly one line ending in a single newline. Success shows version, players
    // and manifest file count even with a trailing slash in the URL; any failure shows the error's
    // display text in parentheses.
    TestServer server;
    auto line = [&](const std::string& url) {
        std::ostringstream out;
        core::print_server_line(url, out);
        return out.str();
    };
    server.on("GET", "/api/v1/status", Reply{.body = status_json().dump()});
    EXPECT_EQ(line(server.base_url() + "/"), "Server OK  : 1.2.3 | players=5 | manifest_files=42\n");

    server.on("GET", "/api/v1/status", Reply{.status = 503, .body = R"({"error":"down"})"});
    EXPECT_EQ(line(server.base_url()), "Server unreachable (server error (503): down)\n");

    auto without_credits = status_json();
    without_credits.erase("credits");
    server.on("GET", "/api/v1/status", Reply{.body = without_credits.dump()});
    EXPECT_EQ(line(server.base_url()), "Server unreachable (json error: missing field `credits`)\n");

    std::string unreachable = line(testsupport::unused_local_url());
    EXPECT_EQ(unreachable.rfind("Server unreachable (network error: ", 0), 0u) << unreachable;
    EXPECT_EQ(unreachable.find('\n'), unreachable.size() - 1);
    EXPECT_EQ(unreachable.substr(unreachable.size() - 2), ")\n");
}

// ---- logging -------------------------------------------------------------------

TEST_F(Api, PasswordsAndTokensNeverReachTheLog) {
    // Captures debug log output. Finding the /api/v1/auth/me path first proves that logging ran,
    // so the absence checks below are not vacuous. The Authorization header is logged as
    // "[hidden]", and neither the session sid nor the root key may appear either.
    testsupport::DebugLogCapture log;

    server.on("POST", "/api/v1/auth/login",
              Reply{.body = R"({"account_id":1,"username":"bob","token":"issued-token-7f3a"})"});
    server.on("GET", "/api/v1/auth/me",
              Reply{.body = R"({"account_id":1,"username":"bob","created_at":0,"is_admin":false})"});
    server.on("POST", "/api/v1/auth/game-session", Reply{.body = session_json().dump()});
    ASSERT_TRUE(core::sign_in(client, "bob", "hunter2-password"));
    ASSERT_TRUE(core::fetch_account(client, "stored-token-9c1d"));
    ASSERT_TRUE(core::create_game_session(client, "stored-token-9c1d"));

    std::string text = log.text();
    EXPECT_NE(text.find("/api/v1/auth/me"), std::string::npos) << "debug logging did not run";
    EXPECT_NE(text.find("Authorization: [hidden]"), std::string::npos);
    for (const char* secret :
         {"hunter2-password", "issued-token-7f3a", "stored-token-9c1d", "session-4d1c", "root-key-5e2b"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}
