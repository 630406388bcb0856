// Proxies: the choice made where libcurl's own reading of the environment ends,
// and real requests through a real proxy (tinyproxy) on loopback.
#include "core/net/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#ifndef _WIN32
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif
#include <cstdlib>

#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/sync/verify_and_download.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/sync_fixture.hpp"

using core::ProxyChoice;
using core::SystemProxy;
using namespace testsupport;

namespace {

// Answers lookups from a fixed map instead of the process environment, so each case decides
// exactly which variables choose_proxy sees. A name missing from the map reads as unset (nullopt),
// which is not the same as set to "". The map is moved into the lambda, so the returned lookup
// stays valid after the argument is gone.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

}  // namespace

// A result of nullopt means "leave it to libcurl": any variable libcurl reads itself (lower-case
// http_proxy, HTTPS_PROXY, ALL_PROXY) yields no choice. Only capital HTTP_PROXY for http URLs and
// the system settings produce a ProxyChoice.
TEST(ProxyChoice, FillsInOnlyWhatLibcurlLeavesOut) {
    const SystemProxy system{"sys:8080", "corp.example"};
    // Ignores the URL and always offers the same proxy and bypass list, so any fallback to the
    // system shows up as "sys:8080".
    auto with_system = [&](std::string_view) { return std::optional<SystemProxy>(system); };
    struct Case {
        const char* name;
        const char* url;
        std::map<std::string, std::string> env;
        std::optional<ProxyChoice> expected;
    };
    // The last case also uses an upper-case scheme. With no_proxy set in the environment, the
    // system proxy is still chosen, but its bypass list becomes nullopt. With HTTP_PROXY and an
    // https URL, the system's full choice applies.
    const Case cases[] = {
        {"lower-case http_proxy is libcurl's", "http://h/", {{"http_proxy", "p:1"}}, std::nullopt},
        {"capital HTTP_PROXY is ours",
         "http://h/",
         {{"HTTP_PROXY", "p:2"}},
         ProxyChoice{"p:2", std::nullopt}},
        {"both: the lower-case one, by libcurl",
         "http://h/",
         {{"http_proxy", "p:1"}, {"HTTP_PROXY", "p:2"}},
         std::nullopt},
        {"HTTP_PROXY never for https",
         "https://h/",
         {{"HTTP_PROXY", "p:2"}},
         ProxyChoice{"sys:8080", "corp.example"}},
        {"HTTPS_PROXY is libcurl's", "https://h/", {{"HTTPS_PROXY", "p:3"}}, std::nullopt},
        {"all_proxy is libcurl's", "http://h/", {{"ALL_PROXY", "p:4"}}, std::nullopt},
        {"nothing set: the system's", "http://h/", {}, ProxyChoice{"sys:8080", "corp.example"}},
        {"the environment's no_proxy wins over the system's",
         "HTTPS://h/",
         {{"no_proxy", "h"}},
         ProxyChoice{"sys:8080", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::choose_proxy(c.url, env_of(c.env), with_system), c.expected);
    }
    // Without system settings (anything but Windows) nothing is added.
    EXPECT_EQ(core::choose_proxy("http://h/", env_of({}), [](std::string_view) { return std::nullopt; }),
              std::nullopt);
}

// Converts Windows proxy settings. Entries of the form "scheme=host" match by scheme, and no match
// gives "". A bare entry applies to any scheme. Of a list of fallbacks, only the first entry is
// taken.
TEST(ProxyChoice, WindowsListsInLibcurlsTerms) {
    EXPECT_EQ(core::proxy_list_entry("http=a:80;https=b:443", "https"), "b:443");
    EXPECT_EQ(core::proxy_list_entry("http=a:80;https=b:443", "http"), "a:80");
    EXPECT_EQ(core::proxy_list_entry("ftp=c:21", "http"), "");
    EXPECT_EQ(core::proxy_list_entry("a:80", "https"), "a:80");
    EXPECT_EQ(core::proxy_list_entry("a:80; b:81", ""), "a:80");  // a script's list of fallbacks
    EXPECT_EQ(core::bypass_to_no_proxy("*.corp.example;<local>; intranet\t10.*;192.168.*;a*b;*"),
              "corp.example,intranet,10.0.0.0/8,192.168.0.0/16");
    EXPECT_EQ(core::bypass_to_no_proxy(""), "");
}

#ifndef _WIN32
namespace {

// Sets (or, given "", removes) environment variables for one test and restores them after.
class ScopedEnv {
  public:
    // Saves the previous value before each change, even when the same name is set twice. An empty
    // value unsets the name, so "" itself can never be set this way.
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
    // Restores in reverse order of setting. If a name was set twice, its oldest saved value is
    // written last, so the value from before the first set wins.
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    // Name and prior value, in the order set; nullopt means the variable was unset before.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// tinyproxy on a free loopback port, logging every request it passes on.
class Tinyproxy {
  public:
    static constexpr const char* program = "/usr/bin/tinyproxy";

    // The port is parsed from the digits after the last ':' of a URL known to be free. The config
    // listens on, and only allows, 127.0.0.1. It logs at Connect level into dir, and requests()
    // parses that log. "-d" keeps tinyproxy in the foreground, so m_pid is the proxy itself and
    // the destructor's SIGTERM reaches it.
    explicit Tinyproxy(const fs::path& dir) : m_log(dir / "tinyproxy.log") {
        const std::string url = unused_local_url();
        m_port = std::stoi(url.substr(url.rfind(':') + 1));
        const fs::path conf = dir / "tinyproxy.conf";
        write_file(conf, "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                             m_log.string() + "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n");
        std::vector<std::string> args{program, "-d", "-c", conf.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // On spawn failure m_pid stays -1, and the destructor then skips kill and waitpid.
        if (::posix_spawn(&m_pid, program, nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        // Ready once it accepts: a request through it answers (with its own error page).
        eventually([&] {
            // Requests the proxy's own address directly. has_value reflects that the transfer
            // completed, not its status, so tinyproxy's error page counts as ready.
            auto client = core::ApiClient::create("http://127.0.0.1:" + std::to_string(m_port));
            return client.agent()
                .perform({.url = "http://127.0.0.1:" + std::to_string(m_port) + "/"})
                .has_value();
        });
    }
    ~Tinyproxy() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The request lines it passed on ("GET http://… HTTP/1.1", "CONNECT 127.0.0.1:… HTTP/1.1").
    std::vector<std::string> requests() const {
        // Rereads the whole log on every call. Only lines holding "Request (file descriptor" and a
        // "): " marker are kept, reduced to the text after the marker.
        std::vector<std::string> out;
        for (const auto& line : lines_of(read_file(m_log))) {
            const auto at = line.find("): ");
            if (line.find("Request (file descriptor") != std::string::npos && at != std::string::npos)
                out.push_back(line.substr(at + 3));
        }
        return out;
    }
    // Counts request lines containing text; a line with several matches still counts once.
    std::size_t count_containing(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : requests())
            n += r.find(text) != std::string::npos;
        return n;
    }

  private:
    fs::path m_log;
    int m_port = 0;
    pid_t m_pid = -1;
};

class ThroughProxy : public SyncFixture {
  protected:
    // All eight proxy variables, in both cases, are cleared before tinyproxy starts, so its
    // readiness probe is not routed through a proxy the machine has set. ScopedEnv brings them
    // back after the test.
    void SetUp() override {
        if (!fs::exists(Tinyproxy::program))
            GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs tinyproxy-bin)";
        // Whatever the machine has set must not decide these tests.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.set(name, "");
        proxy = std::make_unique<Tinyproxy>(dir.path());
    }
    // Declared before proxy, so members are destroyed in reverse order: tinyproxy is stopped first
    // and the environment restored afterwards.
    ScopedEnv env;
    std::unique_ptr<Tinyproxy> proxy;
};

// Login reply served to sign_in in these tests.
const std::string auth_json = R"({"account_id":1,"username":"bob","token":"t"})";

}  // namespace

// Plain-http traffic is forwarded, not tunnelled: each GET and the POST appear exactly once as
// absolute-URL request lines in the proxy's log.
TEST_F(ThroughProxy, ASyncAndASignInGoThroughHttpProxy) {
    for (int i = 0; i < 3; ++i)
        serve("f" + std::to_string(i) + ".bin", content(100000, i));
    server.on("POST", "/api/v1/auth/login", Reply{.body = auth_json});
    env.set("http_proxy", proxy->url());

    auto summary = run(2);
    ASSERT_TRUE(summary) << summary.error().display();
    auto client = core::ApiClient::create(server.base_url(), test_timeouts());
    ASSERT_TRUE(core::sign_in(client, "bob", "secret1"));

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            proxy->count_containing("GET " + server.base_url() + route("f" + std::to_string(i) + ".bin")),
            1u);
    EXPECT_EQ(proxy->count_containing("POST " + server.base_url() + "/api/v1/auth/login"), 1u);
}

TEST_F(ThroughProxy, CapitalHttpProxyIsHonouredToo) {
    serve("f.bin", content(1000, 1));
    env.set("HTTP_PROXY", proxy->url());
    ASSERT_TRUE(run(1));
    EXPECT_EQ(proxy->count_containing("GET " + server.base_url() + route("f.bin")), 1u);
}

// Each round has its own ScopedEnv, so its pair of variables is undone before the next round. Both
// rounds download f.bin straight from the server (2 GETs), and no proxied request names the
// server.
TEST_F(ThroughProxy, NoProxyHostsAreReachedDirectly) {
    serve("f.bin", content(1000, 1));
    server.on("POST", "/api/v1/auth/login", Reply{.body = auth_json});
    struct Case {
        const char* name;
        const char* variable;
        std::string proxy_variable;
    };
    const Case cases[] = {{"no_proxy", "no_proxy", "http_proxy"}, {"NO_PROXY", "NO_PROXY", "HTTP_PROXY"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv scoped;
        scoped.set(c.proxy_variable.c_str(), proxy->url());
        scoped.set(c.variable, "localhost,127.0.0.1");
        // Removing the game folder makes the second round download f.bin again instead of finding
        // it present.
        fs::remove_all(game);
        ASSERT_TRUE(run(1));
        auto client = core::ApiClient::create(server.base_url(), test_timeouts());
        ASSERT_TRUE(core::sign_in(client, "bob", "secret1"));
    }
    EXPECT_EQ(server.count("GET", route("f.bin")), 2u);
    EXPECT_EQ(proxy->count_containing(server.base_url()), 0u);
}

// For https only a CONNECT to the server's port may appear in the proxy log, and the raw log must
// not contain the sign-in password.
TEST_F(ThroughProxy, HttpsSignInTunnelsThroughTheProxy) {
    QV_REQUIRE_TLS_SERVER();
    TestServer secure(TestServer::Mode::HttpsSelfSigned);
    secure.on("POST", "/api/v1/auth/login", Reply{.body = auth_json});
    env.set("https_proxy", proxy->url());
    auto client = core::ApiClient::create(secure.base_url(), test_timeouts());
    client.agent().trust_certificates(secure.certificate_pem());
    auto auth = core::sign_in(client, "bob", "secret1");
    ASSERT_TRUE(auth) << auth.error().display();
    // The proxy saw only where the tunnel led, never the password.
    EXPECT_EQ(proxy->count_containing("CONNECT 127.0.0.1:" + std::to_string(secure.port())), 1u);
    EXPECT_EQ(read_file(dir / "tinyproxy.log").find("secret1"), std::string::npos);
}

// Catches a proxy password in the debug log: libcurl names the proxy it takes
// from the environment, credentials and all, and sends Proxy-Authorization.
TEST_F(ThroughProxy, TheProxyPasswordNeverReachesTheDebugLog) {
    serve("f.bin", content(1000, 1));
    server.on("POST", "/api/v1/auth/login", Reply{.body = auth_json});
    const std::string password = "pr0xy-s3cret";
    // Puts alice:password between the scheme and the host:port of the proxy URL.
    const std::string with_credentials = "http://alice:" + password + "@" + proxy->url().substr(7);
    std::string log;
    bool synced = false;
    bool signed_in = false;
    {
        // Capture covers both the sync and the sign-in. The log is copied out before the capture
        // ends, and the checks run after it.
        DebugLogCapture captured;
        env.set("http_proxy", with_credentials);
        synced = run(1).has_value();
        auto client = core::ApiClient::create(server.base_url(), test_timeouts());
        signed_in = core::sign_in(client, "bob", "secret1").has_value();
        log = captured.text();
    }
    ASSERT_TRUE(synced && signed_in) << log;

    // Confirms the credentialed proxy was actually used, so the redaction checks below are not
    // passing on an empty log.
    EXPECT_EQ(proxy->count_containing("GET " + server.base_url() + route("f.bin")), 1u)
        << "not through the proxy";
    // Basic credentials travel as base64 of "alice:<password>".
    for (const std::string& secret : {password, std::string("YWdmT8Y1xVZyuBnlayUgmyL1")})
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // Both markers must be present, proving the header and the proxy URL were logged and masked
    // rather than simply never logged.
    EXPECT_NE(log.find("Proxy-Authorization: [hidden]"), std::string::npos) << log;
    EXPECT_NE(log.find("alice:[hidden]@"), std::string::npos) << log;
}
#endif
