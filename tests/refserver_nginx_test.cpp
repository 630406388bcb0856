// The documented public setup in front of the reference server: nginx (Debian
// nginx-light) with docs/deploy/nginx.conf, and the command blocks of
// docs/reference-server.md marked "<!-- tested: NAME -->" run as written, with
// loopback ports and temporary folders put in: a release published and signed
// with the stock minisign, the launcher builds of both platforms, and
// `qv-refserver serve`. Through the front: the launcher's own road (account,
// signed manifest, files, a patch by ranges, game session and client start),
// a rollback refused, a signed self-update, TLS termination, the sign-in rate
// limit, and slow senders that must not stop real requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "core/launch/launch.hpp"
#include "core/platform/sha256.hpp"
#include "core/release/release_signature.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"
#include "core/server/server_resources.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "core/update/update.hpp"
#include "refserver/sample_game.hpp"
#include "refserver_process.hpp"
#include "support/eventually.hpp"
#include "support/nginx_process.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace refserver_test;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* minisign_tool = "/usr/bin/minisign";
const fs::path docs_dir = fs::path(QV_DEPLOY_DIR).parent_path();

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

// The shell block of docs/reference-server.md marked "<!-- tested: NAME -->",
// without the indentation of the list item it stands in.
std::string documented_block(const std::string& name) {
    const std::string doc = read_file(docs_dir / "reference-server.md");
    const std::size_t marker = doc.find("<!-- tested: " + name + " -->");
    if (marker == std::string::npos)
        return {};
    const std::size_t fence = doc.find("```sh\n", marker);
    const std::size_t indent = fence - doc.rfind('\n', fence) - 1;
    const std::size_t end = doc.find("```", fence + 6);
    std::istringstream lines(doc.substr(fence + 6, end - fence - 6));
    std::string block;
    for (std::string line; std::getline(lines, line);)
        block += line.substr(std::min(indent, line.find_first_not_of(' '))) + "\n";
    return block;
}

std::string first_line_starting(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find_first_not_of(' ');
        if (at != std::string::npos && line.compare(at, start.size(), start) == 0)
            return line.substr(at);
    }
    return {};
}

// The lines nginx logged (format "streams" below) after `from` bytes of its log.
struct Logged {
    std::string connection, protocol, uri;
    int status = 0;
    std::uint64_t bytes = 0;
};
std::vector<Logged> logged_since(const fs::path& log, std::size_t from) {
    std::vector<Logged> lines;
    std::istringstream in(read_file(log).substr(from));
    for (std::string line; std::getline(in, line);) {
        Logged l;
        std::istringstream fields(line);
        fields >> l.connection >> l.protocol >> l.status >> l.uri >>
            l.bytes;  // no blank in the names asked for
        lines.push_back(l);
    }
    return lines;
}

class NginxFront : public ::testing::Test {
  protected:
    void SetUp() override {
        auto found = testsupport::find_nginx();
        if (!found)
            GTEST_SKIP()
                << "nginx is not installed (scripts/setup.sh front installs nginx-light); the public "
                   "setup was not tested";
        if (!fs::exists(minisign_tool))
            GTEST_SKIP()
                << "minisign is not installed (scripts/setup.sh sign); the public setup was not tested";
        nginx = *found;
        make_keys_and_release();
        publish_documented_release();
        publish_launcher_builds("build=8");
        start_documented_server();
        start_nginx_with_documented_config();
        base = "http://127.0.0.1:" + std::to_string(plain_port);
    }
    void TearDown() override { nginx_process.stop(); }

    // The operator's folder (the release and the public key) and the offline
    // machine's (the key pair), as docs/releases.md makes them.
    void make_keys_and_release() {
        fs::create_directories(offline);
        auto keys = run_program(
            minisign_tool, {"-G", "-W", "-p", "quorvale-main.pub", "-s", "quorvale-main.key"}, {}, offline);
        ASSERT_EQ(keys.exit_status, 0) << keys.err;
        fs::create_directories(operator_dir);
        fs::create_directories(temp / "player");
        fs::copy_file(offline / "quorvale-main.pub", operator_dir / "quorvale-main.pub");
        auto sample = refserver::write_sample_game(release, 1u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        // What the player's folder keeps to itself must not leak through nginx either.
        write_file(release / "patches.ini", "[patches]\r\nboni=1\r\n");
        const std::string pub = read_file(offline / "quorvale-main.pub");
        auto key = core::parse_release_keys(pub.substr(pub.find('\n') + 1));
        ASSERT_TRUE(key) << key.error().display();
        trust = core::ReleaseTrust::with_keys(*key, temp / "player" / core::release_state_file_name);
        trust.build_number = 7;
    }

    // A documented block through the shell, with this test's folders put in and
    // the built qv-refserver first on the PATH.
    testsupport::ProgramOutput run_documented(const std::string& name, const fs::path& working_dir) {
        std::string block = documented_block(name);
        EXPECT_FALSE(block.empty()) << "docs/reference-server.md has no block marked \"tested: " << name
                                    << "\"";
        block = replace_all(block, "/srv/quorvale", served.string());
        block = replace_all(block, "/var/lib/quorvale", (temp / "data").string());
        block = replace_all(
            block, "systemctl reload nginx",
            nginx_process.pid() > 0 ? "kill -HUP " + std::to_string(nginx_process.pid()) : "true");
        const std::string path =
            fs::path(QV_REFSERVER_EXE).parent_path().string() + ":" + std::getenv("PATH");
        return run_program("/bin/sh", {"-c", block}, {{"PATH", path}}, working_dir);
    }

    // The next release as an operator publishes it: stage, sign on the offline
    // machine with exactly the command publish printed, bring the signature back, publish.
    void publish_documented_release() {
        auto staged = run_documented("publish", operator_dir);
        ASSERT_EQ(staged.exit_status, 3) << staged.out << staged.err;
        const std::string command = first_line_starting(staged.out, "minisign ");
        ASSERT_FALSE(command.empty()) << staged.out;
        fs::copy_file(served / "staging" / "manifest.gz", offline / "manifest.gz",
                      fs::copy_options::overwrite_existing);
        auto signature = run_program("/bin/sh", {"-c", command}, {}, offline);
        ASSERT_EQ(signature.exit_status, 0) << command << ": " << signature.err;
        fs::copy_file(offline / "manifest.gz.minisig", served / "staging" / "manifest.gz.minisig",
                      fs::copy_options::overwrite_existing);
        auto published = run_documented("publish", operator_dir);
        ASSERT_EQ(published.exit_status, 0) << published.out << published.err;
        std::cout << published.out;
    }

    // Both builds: an executable of this platform, told apart by what follows it.
    void publish_launcher_builds(const std::string& comment) {
        fs::create_directories(served / "launcher");
        for (const char* name : {"Quorvale-Launcher.exe", "Quorvale-Launcher-linux-x86_64"}) {
            write_file(offline / name, read_file(QV_SAMPLE_CLIENT_EXE) + name + comment);
            auto signature = run_program(
                minisign_tool, {"-S", "-s", "quorvale-main.key", "-m", name, "-t", comment}, {}, offline);
            ASSERT_EQ(signature.exit_status, 0) << signature.err;
            for (const std::string& file : {std::string(name) + ".minisig", std::string(name)}) {
                fs::copy_file(offline / file, served / "launcher" / (file + ".new"));
                fs::rename(served / "launcher" / (file + ".new"), served / "launcher" / file);
            }
        }
        auto digests = run_documented("launcher", operator_dir);
        ASSERT_EQ(digests.exit_status, 0) << digests.err;
    }

    void start_documented_server() {
        std::istringstream words(replace_all(documented_block("serve"), "\\\n", " "));
        std::vector<std::string> args;
        for (std::string word; words >> word;)
            args.push_back(replace_all(replace_all(word, "/srv/quorvale", served.string()),
                                       "/var/lib/quorvale", (temp / "data").string()));
        ASSERT_GE(args.size(), 2u);
        ASSERT_EQ(args[0], "qv-refserver");
        ASSERT_EQ(args[1], "serve");
        args.erase(args.begin(), args.begin() + 2);
        // ServerProcess picks a free port itself; sign-ins cheaper than in production.
        auto port = std::find(args.begin(), args.end(), "--port");
        ASSERT_NE(port, args.end());
        args.erase(port, port + 2);
        args.insert(args.end(), {"--pbkdf2-iterations", "1000"});
        server = std::make_unique<ServerProcess>(args, temp / "server.log");
        ASSERT_GT(server->port(), 0) << server->announcement() << read_file(temp / "server.log");
    }

    void start_nginx_with_documented_config() {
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
            site = replace_all(site, "/srv/quorvale", served.string());
            site = replace_all(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(server->port()));
            site = replace_all(site, "/etc/nginx/quorvale-proxy.conf",
                               (prefix / "quorvale-proxy.conf").string());
            write_file(prefix / "site.conf", site);
            std::string main =
                (getuid() == 0 ? "user root root;\n" : "") + std::string("worker_processes 1;\n") + "pid " +
                (prefix / "nginx.pid").string() + ";\nerror_log " + (prefix / "logs/error.log").string() +
                " warn;\nevents { worker_connections 512; }\nhttp {\n"
                "  log_format streams '$connection $server_protocol $status $uri $body_bytes_sent';\n"
                "  access_log " +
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
            running = nginx_process.start(nginx, prefix, plain_port);
        }
        ASSERT_TRUE(running) << "nginx did not start: " << read_file(prefix / "logs/error.log");
    }

    core::SyncOutcome sync() {
        return core::run_sync(base, game, std::nullopt, std::make_shared<core::SyncProgress>(),
                              std::make_shared<std::atomic<bool>>(false), core::sync_task_workers, {}, trust);
    }
    // Requests for these paths that reached the reference server (its request
    // log) instead of being answered by nginx from the served root.
    std::string proxied(std::initializer_list<const char*> paths) const {
        std::istringstream log(read_file(temp / "server.log"));
        std::string found;
        for (std::string line; std::getline(log, line);)
            for (const char* path : paths)
                if (line.find(std::string(" GET ") + path) != std::string::npos ||
                    line.find(std::string(" HEAD ") + path) != std::string::npos)
                    found += line + "\n";
        return found;
    }
    std::size_t access_log_size() const {
        std::error_code ec;
        auto size = fs::file_size(prefix / "logs/access.log", ec);
        return ec ? 0 : static_cast<std::size_t>(size);
    }

    TempDir temp;
    fs::path offline = temp / "offline";
    fs::path operator_dir = temp / "operator";
    fs::path release = operator_dir / "release";
    fs::path served = temp / "srv";
    fs::path game = temp / "player" / "game";
    fs::path nginx, prefix;
    core::ReleaseTrust trust;
    std::unique_ptr<ServerProcess> server;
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

    // The signed manifest, its signature and the files come from nginx,
    // straight from the served release.
    auto synced = sync();
    ASSERT_TRUE(synced.result) << synced.result.error().display();
    EXPECT_EQ(synced.result->files_downloaded, status->manifest_files);
    EXPECT_EQ(synced.result->bytes_downloaded, status->manifest_bytes);
    EXPECT_FALSE(fs::exists(game / "patches.ini")) << "the release folder's own patches.ini was fetched";
    EXPECT_EQ(proxied({"/api/v1/manifest.gz", "/api/v1/files/"}), "");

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

// The operator's review in one run: a signed release with a large file, a
// 1 MiB change of it fetched as ranges against its chunk index, and a
// rollback that a player who has the newer release refuses.
TEST_F(NginxFront, ASignedPatchTravelsAsRangesAndARollbackIsRefused) {
    constexpr std::uint64_t big_size = 72ull << 20;
    constexpr std::uint64_t changed_at = 40ull << 20, changed_size = 1ull << 20;
    std::string big(big_size, '\0');
    std::uint64_t s = 88172645463325252ull;
    for (char& c : big) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = static_cast<char>(s >> 56);
    }
    write_file(release / "data" / "big.pak", big);
    publish_documented_release();
    auto installed = sync();
    ASSERT_TRUE(installed.result) << installed.result.error().display();
    ASSERT_EQ(core::sha256_hex(read_file(game / "data" / "big.pak")), core::sha256_hex(big));

    for (std::uint64_t i = 0; i < changed_size; ++i)
        big[changed_at + i] = static_cast<char>(~big[changed_at + i]);
    write_file(release / "data" / "big.pak", big);
    publish_documented_release();
    const std::size_t log_before = access_log_size();
    auto patched = sync();
    ASSERT_TRUE(patched.result) << patched.result.error().display();
    EXPECT_EQ(core::sha256_hex(read_file(game / "data" / "big.pak")), core::sha256_hex(big));
    EXPECT_EQ(patched.result->files_downloaded, 1u);
    std::uint64_t range_bytes = 0, ranges = 0, whole = 0, indexes = 0;
    for (const Logged& l : logged_since(prefix / "logs/access.log", log_before)) {
        if (l.uri == "/api/v1/files/data/big.pak") {
            (l.status == 206 ? ranges : whole) += 1;
            range_bytes += l.status == 206 ? l.bytes : 0;
        }
        indexes += l.uri == "/api/v1/files/data/big.pak.cdx" && l.status == 200;
    }
    std::cout << "1 MiB changed in a 72 MiB file, through nginx: " << patched.result->bytes_downloaded
              << " bytes fetched (" << ranges << " ranges of " << range_bytes << " bytes, " << indexes
              << " chunk index)\n";
    EXPECT_EQ(indexes, 1u);
    EXPECT_EQ(whole, 0u) << "the file was fetched whole";
    EXPECT_GE(ranges, 1u);
    EXPECT_GE(range_bytes, changed_size);
    EXPECT_LT(patched.result->bytes_downloaded, 3 * changed_size);
    EXPECT_EQ(proxied({"/api/v1/files/"}), "");

    auto rolled_back = run_documented("rollback", operator_dir);
    ASSERT_EQ(rolled_back.exit_status, 0) << rolled_back.err;
    auto refused = sync();
    ASSERT_FALSE(refused.result);
    EXPECT_NE(refused.result.error().display().find("rolled back: release 2 is older than release 3"),
              std::string::npos)
        << refused.result.error().display();
    EXPECT_EQ(core::sha256_hex(read_file(game / "data" / "big.pak")), core::sha256_hex(big))
        << "the refused release touched the game folder";
}

// One server offers Windows and Linux players each their own build, with its
// digest and signature; a launcher updates itself to the signed build, and a
// new build published with the documented step is offered after the reload.
TEST_F(NginxFront, EachPlatformGetsItsOwnSignedLauncherBuild) {
    httplib::Client raw("127.0.0.1", plain_port);
    std::set<std::string> digests;
    for (const char* name : {"Quorvale-Launcher.exe", "Quorvale-Launcher-linux-x86_64"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("/download/") + name;
        const std::string bytes = read_file(served / "launcher" / name);
        auto head = raw.Head(path);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->get_header_value("x-launcher-sha256"), core::sha256_hex(bytes));
        EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(bytes.size()));
        auto got = raw.Get(path);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->body == bytes);
        auto signature = raw.Get(path + ".minisig");
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->status, 200);
        EXPECT_EQ(signature->body, read_file(served / "launcher" / (std::string(name) + ".minisig")));
        digests.insert(head->get_header_value("x-launcher-sha256"));
    }
    EXPECT_EQ(digests.size(), 2u) << "both paths offer the same build";
    EXPECT_EQ(proxied({"/download/"}), "");

    // The running launcher (build 7) takes the signed build 8 from its own path.
    auto client = core::ApiClient::create(base);
    auto offered = core::check_launcher_update(client, std::nullopt);
    ASSERT_TRUE(offered.remote_sha256) << offered.download_url;
    const fs::path exe = temp / "running" / "Quorvale-Launcher";
    write_file(exe, read_file(QV_SAMPLE_CLIENT_EXE) + "build 7");
    core::UpdateProgress progress;
    auto updated = core::download_and_swap(client, exe, *offered.remote_sha256, progress, {}, trust);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(core::sha256_hex(read_file(exe)), *offered.remote_sha256);
    EXPECT_EQ(read_file(exe), read_file(served / "launcher" / std::string(core::launcher_build_name)))
        << "the launcher took another platform's build";

    publish_launcher_builds("build=9");
    const std::string linux_build = read_file(served / "launcher" / "Quorvale-Launcher-linux-x86_64");
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            auto head = raw.Head("/download/Quorvale-Launcher-linux-x86_64");
            return head && head->get_header_value("x-launcher-sha256") == core::sha256_hex(linux_build);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20)))
        << "the reload did not bring the new digest";
}

// Small files over TLS travel as streams of one HTTP/2 connection, many at a
// time, instead of one request per file and connection; each arrives right.
TEST_F(NginxFront, SmallFilesTravelAsStreamsStartingOnTheManifestsConnection) {
    constexpr int files = 300;
    auto content = [](int i) { return std::string(1000 + 13 * i, static_cast<char>('a' + i % 26)); };
    for (int i = 0; i < files; ++i)
        write_file(release / "many" / ("f" + std::to_string(i) + ".dat"), content(i));
    publish_documented_release();

    auto client = core::ApiClient::create("https://127.0.0.1:" + std::to_string(tls_port));
    client.agent().trust_certificates(read_file(temp / "cert.pem"));
    // As a sync task does: the manifest's connection stays open for the files.
    core::HttpBatch batch(client.agent().timeouts(), client.agent().trusted_certificates(), 6);
    auto entries = core::fetch_manifest(client, &batch);
    ASSERT_TRUE(entries) << entries.error().display();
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
    for (const Logged& l : logged_since(prefix / "logs/access.log", 0)) {
        if (l.uri == "/api/v1/manifest.gz")
            manifest_connection = l.connection;
        if (l.uri.rfind("/api/v1/files/many/", 0) != 0)
            continue;
        ++small;
        on_manifest_connection += l.connection == manifest_connection;
        EXPECT_EQ(l.protocol, "HTTP/2.0") << l.uri;
        connections.insert(l.connection);
    }
    EXPECT_EQ(small, files) << read_file(prefix / "logs/access.log").substr(0, 2000);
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
