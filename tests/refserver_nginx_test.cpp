// The documented public setup, docs/deploy/nginx.conf, in front of the
// reference server: nginx (Debian nginx-light) and qv-refserver on loopback
// ports, the launcher's own road through the front (account, manifest, files,
// game session and client start), TLS termination, the sign-in rate limit,
// and slow senders that must not stop real requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/api.hpp"
#include "core/api_client.hpp"
#include "core/launch.hpp"
#include "core/manifest.hpp"
#include "core/sync_engine.hpp"
#include "core/sync_task.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "refserver_process.hpp"
#include "support/eventually.hpp"
#include "support/nginx_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace refserver_test;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Clock = std::chrono::steady_clock;

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr const char* game_version = "front-1";

class NginxFront : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = testsupport::find_nginx();
        if (!found)
            GTEST_SKIP() << "nginx is not installed (scripts/setup.sh test installs nginx-light); the public "
                            "setup was not tested";
        nginx = *found;
        release = temp / "release";
        auto sample = refserver::write_sample_game(release, 1u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        // What the player's folder keeps to itself must not leak through nginx either.
        write_file(release / "patches.ini", "[patches]\r\nboni=1\r\n");
        auto written = testsupport::run_program(
            QV_REFSERVER_EXE, {"manifest", release.string(), (temp / "manifest.gz").string()});
        ASSERT_EQ(written.exit_status, 0) << written.err;

        settings.port = 0;
        settings.database = temp / "data" / "accounts.sqlite3";
        settings.game_dir = release;
        settings.game_version = game_version;
        settings.pbkdf2_iterations = 1000;
        settings.trust_forwarded_for = true;
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);

        write_self_signed(temp / "cert.pem", temp / "key.pem");
        prefix = temp / "nginx";
        fs::create_directories(prefix / "logs");
        // The shipped files, with the operator's replacements made for loopback.
        std::string proxy = read_file(fs::path(QV_DEPLOY_DIR) / "quorvale-proxy.conf");
        write_file(prefix / "quorvale-proxy.conf", proxy);
        std::string site_template = read_file(fs::path(QV_DEPLOY_DIR) / "nginx.conf");
        for (int attempt = 0; attempt < 5 && !running; ++attempt) {
            tls_port = free_port();
            plain_port = free_port();
            redirect_port = free_port();
            std::string site = site_template;
            // Plain HTTP next to TLS on the same server block: the launcher in
            // tests trusts no certificate of ours for its downloads.
            site = replace_all(site, "listen 443 ssl http2;",
                               "listen 127.0.0.1:" + std::to_string(tls_port) +
                                   " ssl http2;\n    listen 127.0.0.1:" + std::to_string(plain_port) + ";");
            site = replace_all(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(redirect_port) + ";");
            site = replace_all(site, "/etc/ssl/launcher/fullchain.pem", (temp / "cert.pem").string());
            site = replace_all(site, "/etc/ssl/launcher/privkey.pem", (temp / "key.pem").string());
            site = replace_all(site, "/srv/quorvale/release/", release.string() + "/");
            site = replace_all(site, "/srv/quorvale/manifest.gz", (temp / "manifest.gz").string());
            site = replace_all(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(server->port()));
            site = replace_all(site, "/etc/nginx/quorvale-proxy.conf",
                               (prefix / "quorvale-proxy.conf").string());
            write_file(prefix / "site.conf", site);
            std::string main =
                (getuid() == 0 ? "user root root;\n" : "") + std::string("worker_processes 1;\n") + "pid " +
                (prefix / "nginx.pid").string() + ";\nerror_log " + (prefix / "logs/error.log").string() +
                " warn;\nevents { worker_connections 512; }\nhttp {\n"
                "  log_format streams '$connection $server_protocol $status $uri';\n  access_log " +
                (prefix / "logs/access.log").string() +
                " streams;\n"
                "  client_body_temp_path " +
                (prefix / "body").string() +
                ";\n"
                "  proxy_temp_path " +
                (prefix / "proxy").string() +
                ";\n"
                "  include " +
                (prefix / "site.conf").string() + ";\n}\n";
            write_file(prefix / "nginx.conf", main);
            running = start_nginx();
        }
        ASSERT_TRUE(running) << "nginx did not start: " << read_file(prefix / "logs/error.log");
        base = "http://127.0.0.1:" + std::to_string(plain_port);
    }
    // Runs nginx in the foreground as a child; true once it answers.
    bool start_nginx() { return nginx_process.start(nginx, prefix, plain_port); }
    void TearDown() override { nginx_process.stop(); }

    TempDir temp;
    fs::path nginx, release, prefix;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    bool running = false;
    testsupport::NginxProcess nginx_process;
    int tls_port = 0, plain_port = 0, redirect_port = 0;
    std::string base;
};

TEST_F(NginxFront, TheLauncherSyncsSignsInAndPlaysThroughIt) {
    auto client = core::ApiClient::create(base);
    auto registered = core::register_account(client, "front_player", "secret-pass");
    ASSERT_TRUE(registered) << registered.error().display();
    auto signed_in = core::sign_in(client, "front_player", "secret-pass");
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    auto status = core::fetch_status(client);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->version, game_version);

    // Manifest and files come from nginx, straight from the folder.
    const fs::path game = temp / "player" / "game";
    auto progress = std::make_shared<core::SyncProgress>();
    progress->phase = core::SyncPhase::FetchingManifest;
    auto synced = core::run_sync(base, game, std::string(game_version), progress,
                                 std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(synced.result) << synced.result.error().display();
    EXPECT_EQ(synced.result->files_downloaded, status->manifest_files);
    EXPECT_EQ(synced.result->bytes_downloaded, status->manifest_bytes);
    EXPECT_FALSE(fs::exists(game / "patches.ini")) << "the release folder's own patches.ini was fetched";

    core::LauncherConfig config;
    config.windowed = true;
    auto played = core::run_play(base, signed_in->token, game, config);
    ASSERT_FALSE(played.is_error) << played.text;
    EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(game / "client_run.json"); },
                                        std::chrono::seconds(30), std::chrono::milliseconds(10)))
        << "the client was not started";

    // What nginx keeps away from the reference server and from the world.
    httplib::Client raw("127.0.0.1", plain_port);
    auto owned = raw.Get("/api/v1/files/patches.ini");
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->status, 404);
    auto big = raw.Post("/api/v1/auth/login", std::string(100'000, ' '), "application/json");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);

    // TLS termination with the configured certificate.
    httplib::SSLClient tls("127.0.0.1", tls_port);
    tls.enable_server_certificate_verification(false);
    auto secure = tls.Get("/api/v1/status");
    ASSERT_TRUE(secure) << httplib::to_string(secure.error());
    EXPECT_EQ(secure->status, 200);
    httplib::Client redirect("127.0.0.1", redirect_port);
    auto moved = redirect.Get("/api/v1/status");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 301);
}

// Small files over TLS travel as streams of one HTTP/2 connection, many at a
// time, instead of one request per file and connection; each arrives right.
TEST_F(NginxFront, SmallFilesTravelAsStreamsStartingOnTheManifestsConnection) {
    constexpr int files = 300;
    auto content = [](int i) { return std::string(1000 + 13 * i, static_cast<char>('a' + i % 26)); };
    for (int i = 0; i < files; ++i)
        write_file(release / "many" / ("f" + std::to_string(i) + ".dat"), content(i));
    auto written = testsupport::run_program(QV_REFSERVER_EXE,
                                            {"manifest", release.string(), (temp / "manifest.gz").string()});
    ASSERT_EQ(written.exit_status, 0) << written.err;

    auto client = core::ApiClient::create("https://127.0.0.1:" + std::to_string(tls_port));
    client.agent().trust_certificates(read_file(temp / "cert.pem"));
    // As a sync task does: the manifest's connection stays open for the files.
    core::HttpBatch batch(client.agent().timeouts(), client.agent().trusted_certificates(), 6);
    auto entries = core::fetch_manifest(client, &batch);
    ASSERT_TRUE(entries) << entries.error().display();
    const fs::path game = temp / "player" / "game";
    core::SyncProgress progress;
    std::atomic<bool> cancel{false};
    core::SyncOptions options;
    options.open_batch = &batch;
    auto summary = core::verify_and_download(client, game, *entries, progress, cancel, 6, options);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_downloaded, entries->size());
    for (int i = 0; i < files; ++i)
        ASSERT_EQ(read_file(game / "many" / ("f" + std::to_string(i) + ".dat")), content(i)) << i;

    // nginx's log: the connection and protocol of every request.
    std::set<std::string> connections;
    std::string manifest_connection;
    int small = 0, on_manifest_connection = 0;
    const std::string access = read_file(prefix / "logs/access.log");
    std::istringstream log(access);
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string connection, protocol, status, uri;
        fields >> connection >> protocol >> status >> uri;  // no blank in the names asked for here
        if (uri == "/api/v1/manifest.gz")
            manifest_connection = connection;
        if (uri.rfind("/api/v1/files/many/", 0) != 0)
            continue;
        ++small;
        on_manifest_connection += connection == manifest_connection;
        EXPECT_EQ(protocol, "HTTP/2.0") << uri;
        connections.insert(connection);
    }
    EXPECT_EQ(small, files) << access.substr(0, 2000);
    // The manifest's connection carries small files from the start; beyond its
    // server's streams (nginx: 128) the batch opens more, at most one per worker.
    EXPECT_GE(on_manifest_connection, 100);
    EXPECT_LE(connections.size(), 6u);
}

TEST_F(NginxFront, SignInBurstsAreCutByAddress) {
    httplib::Client c("127.0.0.1", plain_port);
    int refused = 0, answered = 0;
    for (int i = 0; i < 20; ++i) {
        auto r = c.Post("/api/v1/auth/login",
                        json{{"username", "nobody"}, {"password", "guess-" + std::to_string(i)}}.dump(),
                        "application/json");
        ASSERT_TRUE(r);
        refused += r->status == 429;
        answered += r->status == 401;
    }
    // A burst of 10 goes through (at 20 a minute), the rest is refused by nginx.
    EXPECT_GE(answered, 10);
    EXPECT_GE(refused, 8);
}

// 40 connections that send one header line a second, for a few seconds: real
// requests through the front keep being answered quickly all the while.
TEST_F(NginxFront, SlowSendersDoNotStopRealRequests) {
    constexpr int slow_sender_count = 40;
    constexpr auto run_time = std::chrono::seconds(4);
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < slow_sender_count; ++i)
        slow.emplace_back([&] {
            int fd = connect_local(plain_port);
            if (fd < 0)
                return;
            ++connected;
            send_all(fd, "GET /api/v1/status HTTP/1.1\r\nHost: x\r\n");
            for (int line = 0; !stop && send_all(fd, "X-Slow-" + std::to_string(line) + ": 1\r\n"); ++line)
                for (int i = 0; i < 10 && !stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            close(fd);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client c("127.0.0.1", plain_port);
    c.set_read_timeout(5, 0);
    int answered = 0, failed = 0;
    double worst_ms = 0;
    auto until = Clock::now() + run_time;
    while (Clock::now() < until) {
        for (const char* path : {"/api/v1/status", "/api/v1/manifest.gz"}) {
            auto t0 = Clock::now();
            auto r = c.Get(path);
            worst_ms =
                std::max(worst_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            (r && r->status == 200) ? ++answered : ++failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    for (auto& t : slow)
        t.join();
    std::cout << slow_sender_count << " slow senders (" << connected << " connected): " << answered
              << " requests answered, " << failed << " failed, slowest " << worst_ms << " ms\n";
    EXPECT_EQ(connected, slow_sender_count);
    EXPECT_EQ(failed, 0);
    EXPECT_GE(answered, 10);
    EXPECT_LT(worst_ms, 2000);
}

}  // namespace
