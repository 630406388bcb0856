// The window's state machine without a window: real tasks on real threads
// against the scripted server, with the window replaced by a recorder.
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>

#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/settings/log_file.hpp"
#include "core/sync/verify_and_download.hpp"
#include "support/environment.hpp"
#include "support/eventually.hpp"
#include "support/fake_window.hpp"
#include "support/gzip.hpp"
#include "support/launch_record.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/test_signer.hpp"
#include "ui/app.hpp"
#include "ui/view_model.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::FakeWindow;
using testsupport::read_file;
using testsupport::record_args_program;
using testsupport::Reply;
using testsupport::TempDir;
using testsupport::TestServer;
using testsupport::write_file;

namespace {

std::string status_json(const std::string& version) {
    return R"({"status":"online","version":")" + version +
           R"(","players_online":3,"uptime_secs":10,"game_host":"10.0.0.5","game_port":7001,)"
           R"("chat_host":"chat.test","chat_port":7002,"instance_id":"eu-1","manifest_files":2,"manifest_bytes":9,)"
           R"("credits":"c"})";
}

// A single news item, so a successful refresh leaves exactly one entry in news, which several
// tests check before and after replacing this route.
const std::string news_json =
    R"({"items":[{"id":"1","date":"today","title":"Hello","category":"event","body":"b"}],"credits":"c"})";
// The answer to the token lookup at /auth/me; the username bob is what the sign-in tests read back
// from account.
const std::string account_json = R"({"account_id":7,"username":"bob","created_at":1,"is_admin":false})";
// The game-session answer: the sid value "S" is what the play test later finds in the started
// client's launch record, and launch_args is left empty so only the launcher's own arguments
// appear there.
const std::string session_json =
    R"({"sid":"S","rootkey":"R","uid":1,"accid":2,"game_host":"10.0.0.5","game_port":7001,"chat_host":"c",)"
    R"("chat_port":7002,"instance_id":"eu-1","launch_args":[]})";

// A server that knows the player, the news, a two-file game and no launcher update.
struct World {
    // The scripted server; tests replace a route by calling on() again for the same method and
    // path, and the later reply is the one served from then on.
    TestServer server;
    // One temporary folder holds everything the app touches: the fake launcher executable, the
    // settings file, the game folder and the log file.
    TempDir base;
    // The client is a build of the argument-recording program, so a synced tho_client.exe really
    // runs when PLAY starts it and writes its launch record.
    std::string client_bytes = read_file(record_args_program());
    std::string data_bytes = "game data";
    // Members are initialised in declaration order, so base already exists when this path is built
    // from it.
    fs::path exe = base / "Quorvale-Launcher";

    World() {
        // Gives the running launcher known bytes, so local_launcher_sha256 can be compared with
        // the hash of "launcher build" and a self-update can be seen to replace them.
        write_file(exe, "launcher build");
        server.on("GET", "/api/v1/status", Reply{.body = status_json("1.0")});
        server.on("GET", "/api/v1/news", Reply{.body = news_json});
        server.on("GET", "/api/v1/auth/me", Reply{.body = account_json});
        server.on("POST", "/api/v1/auth/logout", Reply{.body = "{}"});
        server.on("POST", "/api/v1/auth/game-session", Reply{.body = session_json});
        // With the launcher download refused, the default world offers no launcher update and any
        // automatic self-update has nothing to fetch.
        server.on("GET", std::string(core::launcher_download_path), Reply{.status = 404});
        // One manifest line per file: hex SHA-256, byte size, a third field always 0 here, then
        // the path inside the game folder; for example the data line reads "<hash> 9 0 data/a.pak"
        // for the nine bytes of "game data".
        std::string manifest = core::sha256_hex(client_bytes) + " " + std::to_string(client_bytes.size()) +
                               " 0 tho_client.exe\n" + core::sha256_hex(data_bytes) + " " +
                               std::to_string(data_bytes.size()) + " 0 data/a.pak\n";
        // The manifest is served gzip-compressed with the matching content type, as the launcher
        // requests manifest.gz.
        server.on("GET", "/api/v1/manifest.gz",
                  Reply{.body = testsupport::gzip(manifest), .content_type = "application/gzip"});
        server.on("GET", "/api/v1/files/tho_client.exe",
                  Reply{.body = client_bytes, .content_type = "application/octet-stream"});
        server.on("GET", "/api/v1/files/data/a.pak",
                  Reply{.body = data_bytes, .content_type = "application/octet-stream"});
    }

    // Matches the relative game_dir "game" that startup() puts in the settings; the app resolves
    // it against base_dir, which is why tests read and write files under this path.
    fs::path game_dir() const { return base / "game"; }
    fs::path config_path() const { return base / "veyl-launcher.toml"; }

    // Settings as the app would load them, pointing at this world's server and folder; a token
    // given here is the stored sign-in that the creation refresh looks up.
    ui::AppStartup startup(std::optional<std::string> token = std::nullopt) const {
        ui::AppStartup s;
        s.config.server_url = server.base_url();
        s.config.game_dir = "game";
        s.config.saved_token = std::move(token);
        s.config_path = config_path();
        s.base_dir = base.path();
        return s;
    }

    // Runtime hooks for the app: the running executable is World's exe, and a 5 s total time-out
    // keeps failing requests short (one lifetime test raises it to 60 s).
    ui::AppEnvironment environment() const {
        ui::AppEnvironment env;
        // The lambda keeps its own copy of the path, so it does not refer back to the World
        // object.
        env.executable_path = [exe = exe]() -> core::Result<fs::path> { return exe; };
        env.timeouts.total = 5s;
        // Renames of the launcher never wait in tests.
        env.update_ops.sleep = [](std::chrono::milliseconds) {};
        return env;
    }
};

// Handles messages until `done` holds; fails the test at the deadline.
template <class Predicate>
void pump_until(ui::LauncherApp& app, Predicate done, std::chrono::seconds limit = 20s) {
    // The deadline is fixed once for the whole wait, not renewed after each message.
    auto deadline = std::chrono::steady_clock::now() + limit;
    // One update before the first check handles messages already queued, so the predicate sees
    // current state and a test whose condition already holds returns at once.
    app.update();
    while (!done()) {
        // A failed ASSERT returns from pump_until only; the calling test goes on, already marked
        // as failed.
        ASSERT_TRUE(app.wait_for_message(deadline)) << "no task message before the deadline";
        app.update();
    }
}

// Test wrapper that owns the recorder window and the app; the app sits in a unique_ptr so lifetime
// tests can destroy it on purpose while keeping the window to inspect.
struct App {
    // Shared with the app, so repaint requests can still be counted after the app itself is gone.
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::unique_ptr<ui::LauncherApp> app;
    App(const World& world, std::optional<std::string> token = std::nullopt) {
        app = std::make_unique<ui::LauncherApp>(world.startup(std::move(token)), window, world.environment());
    }
    ui::LauncherApp* operator->() { return app.get(); }
    // Waits until all five busy flags are clear; sign-out sets no flag, so its request is awaited
    // separately with wait_for_request.
    void settle() {
        pump_until(*app, [&] {
            return !app->refresh_busy && !app->auth_busy && !app->sync_busy && !app->play_busy &&
                   !app->self_update_busy;
        });
    }
};

// Polls the server's recorded requests every 5 ms for up to 20 s and returns the first one with
// this method and path, or nullopt if none arrived in time.
std::optional<testsupport::RecordedRequest> wait_for_request(const TestServer& server,
                                                             const std::string& method,
                                                             const std::string& path) {
    std::optional<testsupport::RecordedRequest> found;
    eventually(
        [&] {
            for (const auto& r : server.requests())
                if (r.method == method && r.path == path) {
                    found = r;
                    return true;
                }
            return false;
        },
        20s, 5ms);
    return found;
}

// Polls every 10 ms until the file exists, then returns its contents; nullopt means it never
// appeared within the limit.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::seconds limit = 20s) {
    if (!eventually([&] { return fs::exists(path); }, limit, 10ms))
        return std::nullopt;
    return read_file(path);
}

}  // namespace

// The marker " 0.9 \n" is read back trimmed as "0.9", and boni=0 turns item_bonuses off;
// refresh_busy is already true right after construction because the app starts its first refresh
// itself.
TEST(AppCreation, StartsFromTheSettingsAndRefreshesOnce) {
    World world;
    write_file(world.game_dir() / ".veyl_version", " 0.9 \n");
    write_file(world.game_dir() / "patches.ini", "[patches]\nboni=0\n");
    App app(world);
    EXPECT_TRUE(app->refresh_busy);
    EXPECT_EQ(app->installed_version, "0.9");
    EXPECT_FALSE(app->display_tweaks.item_bonuses);
    EXPECT_EQ(app->local_launcher_sha256, core::sha256_hex("launcher build"));
    EXPECT_EQ(app->game_dir_input, "game");
    EXPECT_EQ(app->sync_progress->phase.load(), core::SyncPhase::Idle);
    // Waits for the creation refresh, which brings the status, the news and the launcher-update
    // check together.
    app.settle();
    ASSERT_TRUE(app->server_status);
    EXPECT_EQ(app->server_status->version, "1.0");
    EXPECT_FALSE(app->status_error);
    ASSERT_EQ(app->news.size(), 1u);
    ASSERT_TRUE(app->launcher_update);
    EXPECT_FALSE(app->launcher_update->update_available);
    // Without a token nobody is looked up.
    EXPECT_FALSE(app->account);
    EXPECT_EQ(world.server.count("GET", "/api/v1/auth/me"), 0u);
}

// Folders stand where the version marker and patches.ini belong, so both reads fail; the app must
// fall back to defaults instead of failing, both when it is created and when a sync re-reads the
// files.
TEST(AppCreation, GameFilesThatCannotBeReadGiveDefaultsAtStartAndAfterASync) {
    World world;
    // Folders where the launcher's own files belong: they open for reading on
    // Linux, and only the first read fails.
    fs::create_directories(world.game_dir() / "patches.ini" / "inside");
    fs::create_directories(world.game_dir() / ".veyl_version" / "inside");
    App app(world);
    EXPECT_EQ(app->display_tweaks, core::DisplayTweaks{});
    EXPECT_FALSE(app->installed_version);
    app.settle();
    // A value set by hand before the sync; the sync's re-read of the unreadable patches.ini
    // replaces it, and the defaults come back.
    app->display_tweaks.item_bonuses = false;
    app->start_sync(false);
    app.settle();
    ASSERT_TRUE(app->play_status);
    // rfind with position 0 only matches at the start, so this checks that the status begins with
    // "Ready".
    EXPECT_EQ(app->play_status->rfind("Ready", 0), 0u) << *app->play_status;
    EXPECT_EQ(app->display_tweaks, core::DisplayTweaks{});  // re-read after the sync
    // The folder at the marker's path is left in place, so the version could not be recorded, yet
    // the sync still ends as Ready.
    EXPECT_TRUE(fs::is_directory(world.game_dir() / ".veyl_version"));
}

// A valid stored token signs in through one /auth/me lookup during the creation refresh.
TEST(AppCreation, StoredTokenSignsInOrIsDroppedOnAnyLookupFailure) {
    {
        World world;
        App app(world, "tok");
        app.settle();
        ASSERT_TRUE(app->account);
        EXPECT_EQ(app->account->username, "bob");
        auto me = world.server.requests();
        EXPECT_EQ(world.server.count("GET", "/api/v1/auth/me"), 1u);
    }
    struct Case {
        const char* name;
        bool server_down;
    };
    // Both a refused token (401) and an unreachable server end with the token dropped from memory
    // and from the settings file, while the saved username survives for the sign-in form.
    for (const Case c : {Case{"token refused", false}, Case{"server down", true}}) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("GET", "/api/v1/auth/me", Reply{.status = 401, .body = R"({"error":"bad token"})"});
        auto startup = world.startup("tok");
        startup.config.saved_username = "bob";
        if (c.server_down)
            startup.config.server_url = testsupport::unused_local_url();
        auto window = std::make_shared<FakeWindow>();
        ui::LauncherApp app(startup, window, world.environment());
        // The token lookup is part of the refresh, so the end of the refresh is enough to see its
        // outcome.
        pump_until(app, [&] { return !app.refresh_busy; });
        EXPECT_FALSE(app.account);
        EXPECT_FALSE(app.config.saved_token);
        // Reloading the file shows the dropped token was also saved, not only cleared in memory.
        auto saved = core::load_config(world.config_path());
        EXPECT_FALSE(saved.saved_token);
        EXPECT_EQ(saved.saved_username, "bob");
    }
}

// A failed status and a successful news list are applied separately, and a failed news request
// does not wipe the list already shown.
TEST(AppRefresh, StatusAndNewsFailIndependently) {
    World world;
    App app(world);
    app.settle();
    ASSERT_EQ(app->news.size(), 1u);

    world.server.on("GET", "/api/v1/status", Reply{.status = 500, .body = "down"});
    world.server.on("GET", "/api/v1/news", Reply{.body = R"({"items":[],"credits":"c"})"});
    app->start_refresh();
    app.settle();
    EXPECT_FALSE(app->server_status);
    // The error keeps the HTTP status and the plain-text body "down", and is classed as an error
    // answer rather than a server page.
    EXPECT_EQ(app->status_error, "server error (500): down");
    EXPECT_EQ(app->status_failure, ui::StatusFailure::ErrorAnswer);
    EXPECT_TRUE(app->news.empty()) << "an empty list replaces a full one";

    world.server.on("GET", "/api/v1/status", Reply{.body = status_json("2.0")});
    world.server.on("GET", "/api/v1/news", Reply{.body = news_json});
    app->start_refresh();
    app.settle();
    ASSERT_EQ(app->news.size(), 1u);
    world.server.on("GET", "/api/v1/news", Reply{.status = 503});
    app->start_refresh();
    app.settle();
    EXPECT_EQ(app->news.size(), 1u) << "failed news keep the old list";
    ASSERT_TRUE(app->server_status);
    EXPECT_FALSE(app->status_error);
}

// HEAD reports a digest of 64 'a' characters, which differs from the local launcher's hash, so an
// update is offered; the download itself is refused with 404, which makes each start attempt
// countable.
TEST(AppSelfUpdate, StartsAutomaticallyAtMostOncePerSession) {
    World world;
    std::string remote(64, 'a');
    world.server.on("GET", std::string(core::launcher_download_path),
                    [remote](const testsupport::RecordedRequest& r) {
                        // HEAD answers with the digest; the download itself is refused.
                        if (r.method == "HEAD")
                            return Reply{.headers = {{"x-launcher-sha256", remote}}};
                        return Reply{.status = 404};
                    });
    // Counts only GET downloads of the launcher; the HEAD checks made by every refresh are left
    // out.
    auto get_count = [&] {
        int n = 0;
        for (const auto& r : world.server.requests())
            if (r.method == "GET" && r.path == std::string(core::launcher_download_path))
                ++n;
        return n;
    };
    App app(world);
    app.settle();
    EXPECT_TRUE(app->self_update_attempted);
    EXPECT_EQ(app->self_update_error, "server error (404): failed to download launcher update");
    EXPECT_EQ(get_count(), 1);

    // self_update_attempted stays set after the first try, so a plain refresh offers the update
    // again without starting it.
    app->start_refresh();
    app.settle();
    EXPECT_EQ(get_count(), 1) << "a later refresh does not start another update";

    // Check Updates grants one more automatic start, which shows up as a second GET.
    app->check_updates();
    app.settle();
    EXPECT_EQ(get_count(), 2) << "Check Updates allows one more";

    // Switched off: offered, never started.
    World quiet;
    quiet.server.on("HEAD", std::string(core::launcher_download_path),
                    Reply{.headers = {{"x-launcher-sha256", remote}}});
    auto startup = quiet.startup();
    // With automatic updates off, the offered update is only recorded in launcher_update; nothing
    // starts and no attempt is counted.
    startup.config.auto_update_launcher = false;
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp off(startup, window, quiet.environment());
    pump_until(off, [&] { return !off.refresh_busy; });
    ASSERT_TRUE(off.launcher_update);
    EXPECT_TRUE(off.launcher_update->update_available);
    EXPECT_FALSE(off.self_update_busy);
    EXPECT_FALSE(off.self_update_attempted);
}

TEST(AppSelfUpdate, MissingExecutablePathStartsNothing) {
    World world;
    auto env = world.environment();
    // The running launcher's path cannot be found, so start_self_update must refuse synchronously
    // with its error text and leave every flag and the local hash unset.
    env.executable_path = []() -> core::Result<fs::path> {
        return core::fail(core::LauncherError::io("gone"));
    };
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp app(world.startup(), window, env);
    app.start_self_update(std::string(64, 'a'));
    EXPECT_EQ(app.self_update_error, "Cannot locate running launcher path.");
    EXPECT_FALSE(app.self_update_busy);
    EXPECT_FALSE(app.self_update_attempted);
    EXPECT_FALSE(app.local_launcher_sha256);
    // Lets the creation refresh end before the app goes out of scope.
    pump_until(app, [&] { return !app.refresh_busy; });
}

TEST(AppSelfUpdate, AppliedUpdateClosesTheWindowAndBlocksSyncAndPlayWhileRunning) {
    World world;
    // A build of the test program itself, so the restart really starts something.
    std::string build = read_file(record_args_program());
    // The build is served in 4096-byte pieces 2 ms apart, so the download is still running while
    // sync and play are tried below.
    world.server.on("GET", std::string(core::launcher_download_path),
                    Reply{.body = build,
                          .content_type = "application/octet-stream",
                          .headers = {{"x-launcher-sha256", core::sha256_hex(build)}},
                          .chunk = 4096,
                          .chunk_pause = 2ms});
    auto startup = world.startup("tok");
    // Automatic updating is off so that only the explicit start below runs, and startup_args are
    // what the restart must pass on.
    startup.config.auto_update_launcher = false;
    startup.startup_args = {"--server", "x"};
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp app(startup, window, world.environment());
    pump_until(app, [&] { return !app.refresh_busy; });

    app.start_self_update(core::sha256_hex(build));
    ASSERT_TRUE(app.self_update_busy);
    // Both requests are refused while the launcher updates itself, so neither busy flag is set.
    app.start_sync(false);
    app.start_play();
    EXPECT_FALSE(app.sync_busy);
    EXPECT_FALSE(app.play_busy);
    app.update();
    // While the self-update runs, each frame asks for the next repaint in 60 ms so the progress
    // keeps moving.
    EXPECT_EQ(window->timed_repaints.back(), 60ms);

    pump_until(app, [&] { return !app.self_update_busy; });
    EXPECT_FALSE(app.self_update_error) << *app.self_update_error;
    EXPECT_TRUE(window->close_requested);
    // The executable at the running launcher's path now holds the downloaded build.
    EXPECT_EQ(read_file(world.exe), build);
    // The restarted build records how it was started, in the executable's folder.
    auto record = wait_for_file(world.base / "launch-record");
    ASSERT_TRUE(record);
    // The record separates arguments with NUL bytes, so the length is given explicitly:
    // "--after-update" is 14 characters plus one NUL makes 15, and "--server", NUL, "x", NUL makes
    // 8 + 1 + 1 + 1 = 11.
    EXPECT_NE(record->find(std::string("--after-update\0", 15)), std::string::npos);
    EXPECT_NE(record->find(std::string("--server\0x\0", 11)), std::string::npos);
}

// Covers the form's own checks, one request per sign-in, what is kept in memory versus in the
// file, sign-out, registration and a server refusal.
TEST(AppAuth, SignInRegistrationAndRememberLogin) {
    World world;
    world.server.on("POST", "/api/v1/auth/login",
                    Reply{.body = R"({"account_id":7,"username":"bob","token":"T1"})"});
    world.server.on("POST", "/api/v1/auth/register",
                    Reply{.body = R"({"account_id":8,"username":"newbie","token":"T2"})"});
    App app(world);
    app.settle();

    // The form's own rules come first and send nothing.
    app->username_input = "ab";
    app->password_input = "secret1";
    app->start_auth();
    EXPECT_EQ(app->account_message, "Username must be 3–32 characters.");
    EXPECT_FALSE(app->auth_busy);

    app->config.remember_login = false;
    // The surrounding spaces are trimmed: the request body below carries "bob".
    app->username_input = "  bob ";
    app->start_auth();
    EXPECT_TRUE(app->auth_busy);
    app->start_auth();  // refused while busy
    app.settle();
    EXPECT_EQ(world.server.count("POST", "/api/v1/auth/login"), 1u);
    // The request body lists its keys in alphabetical order, password before username.
    EXPECT_EQ(world.server.requests().back().body, R"({"password":"secret1","username":"bob"})");
    ASSERT_TRUE(app->account);
    EXPECT_EQ(app->account->account_id, 7);
    EXPECT_EQ(app->config.saved_token, "T1");
    // A successful sign-in clears the password field, which is why later attempts set it again.
    EXPECT_TRUE(app->password_input.empty());
    EXPECT_FALSE(app->account_notice);
    auto saved = core::load_config(world.config_path());
    EXPECT_EQ(saved.saved_username, "bob");
    // With remember_login off, the token lives only in memory; the file keeps just the username.
    EXPECT_FALSE(saved.saved_token) << "remember_login off keeps the token out of the file";

    // Sign-out clears the account and token at once, before its request has been sent.
    app->start_sign_out();
    EXPECT_FALSE(app->account);
    EXPECT_FALSE(app->config.saved_token);
    // Sign-out has no busy flag: wait for its request instead.
    auto logout = wait_for_request(world.server, "POST", "/api/v1/auth/logout");
    ASSERT_TRUE(logout);
    // The logout request still carries the token that was current when sign-out began.
    EXPECT_EQ(logout->header("Authorization"), "Bearer T1");

    app->config.remember_login = true;
    // Register mode sends the same form to /auth/register, and success adds a notice that a login
    // does not.
    app->register_mode = true;
    app->username_input = "newbie";
    app->password_input = "secret2";
    app->start_auth();
    app.settle();
    EXPECT_EQ(app->account_notice, "Account created! Signed in as newbie.");
    EXPECT_EQ(core::load_config(world.config_path()).saved_token, "T2");

    // A refused registration shows the server's error text together with the HTTP status.
    world.server.on("POST", "/api/v1/auth/register",
                    Reply{.status = 409, .body = R"({"error":"Username taken."})"});
    app->password_input = "secret2";
    app->start_auth();
    app.settle();
    EXPECT_EQ(app->account_message, "server error (409): Username taken.");
}

TEST(AppAuth, SignOutWithoutTokenMakesNoRequest) {
    World world;
    App app(world);
    app.settle();
    // An account set by hand with no saved token: sign-out clears it but has no token to send, so
    // no logout request is made.
    app->account = core::AccountInfo{1, "x", 0, false};
    app->start_sign_out();
    EXPECT_FALSE(app->account);
    app.settle();
    EXPECT_EQ(world.server.count("POST", "/api/v1/auth/logout"), 0u);
}

TEST(AppPlay, NeedsASignIn) {
    World world;
    App app(world);
    app.settle();
    // Without an account PLAY only sets a message; neither a sync nor a start begins.
    app->start_play();
    EXPECT_EQ(app->account_message, "Sign in or create an account to play.");
    EXPECT_FALSE(app->play_busy);
    EXPECT_FALSE(app->sync_busy);
}

// No client is installed, so PLAY first runs a sync and only then asks for a game session and
// starts the client.
TEST(AppPlay, MissingClientSyncsFirstThenStartsTheGame) {
    World world;
    App app(world, "tok");
    app.settle();
    ASSERT_TRUE(app->files_need_sync());
    app->display_tweaks.playtime = false;
    app->start_play();
    EXPECT_TRUE(app->sync_busy);
    EXPECT_FALSE(app->play_busy);
    app.settle();

    // The version recorded after the sync is the server status's 1.0, both in memory and in the
    // marker file.
    EXPECT_EQ(app->installed_version, "1.0");
    EXPECT_EQ(read_file(world.game_dir() / ".veyl_version"), "1.0");
    ASSERT_TRUE(app->play_status);
    EXPECT_TRUE(std::regex_match(*app->play_status,
                                 std::regex(R"(Game running \(PID \d+\) — connected to 10\.0\.0\.5:7001)")))
        << *app->play_status;
    EXPECT_EQ(world.server.count("POST", "/api/v1/auth/game-session"), 1u);
    // patches.ini was written before the start: the sync's re-read kept what the file said.
    auto record = wait_for_file(world.game_dir() / "launch-record");
    ASSERT_TRUE(record);
    // "-sid", NUL, "S", NUL is 4 + 1 + 1 + 1 = 7 bytes, the session id from session_json passed as
    // an argument.
    EXPECT_NE(record->find(std::string("-sid\0S\0", 7)), std::string::npos);
    EXPECT_TRUE(fs::exists(world.game_dir() / "patches.ini"));
}

// When the manifest cannot be fetched, PLAY stops after the sync: no session is requested and the
// phase stays at the step that failed.
TEST(AppPlay, FailedSyncDoesNotStartTheGame) {
    World world;
    world.server.on("GET", "/api/v1/manifest.gz", Reply{.status = 404});
    App app(world, "tok");
    app.settle();
    app->start_play();
    app.settle();
    EXPECT_EQ(app->play_status, "Update paused: server error (404): failed to download manifest.gz");
    EXPECT_EQ(world.server.count("POST", "/api/v1/auth/game-session"), 0u);
    EXPECT_EQ(app->sync_progress->phase.load(), core::SyncPhase::FetchingManifest);
}

// Catches a refused release shown as a bare technical error: the player must
// read that the game is unchanged and that the server's operator has to act,
// with the reason kept for the tooltip.
TEST(AppPlay, ARefusedReleaseSaysTheGameIsUnchangedAndWhoMustAct) {
    World world;  // its manifest has no signature
    testsupport::TestSigner signer;
    auto environment = world.environment();
    // Trusting a signing key means a release must be signed; the world's unsigned manifest is then
    // refused before any file is written.
    environment.release_trust = core::ReleaseTrust::with_keys({signer.release_key()});
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp app(world.startup("tok"), window, environment);
    pump_until(app, [&] { return !app.refresh_busy; });
    app.start_sync(false);
    pump_until(app, [&] { return !app.sync_busy; });
    EXPECT_EQ(app.play_status, std::string("Update paused: ") + ui::release_refused_text);
    ASSERT_TRUE(app.play_status_detail);
    // The short text is fixed, while the detail keeps the refusal's reason, here that the release
    // offers no signature.
    EXPECT_NE(app.play_status_detail->find("offers no signature"), std::string::npos)
        << *app.play_status_detail;
    EXPECT_FALSE(fs::exists(world.game_dir() / "tho_client.exe"))
        << "a refused release changed the game folder";

    // Any other failure keeps its own text, with no tooltip of its own.
    environment.release_trust = core::ReleaseTrust{};
    ui::LauncherApp unkeyed(world.startup("tok"), window, environment);
    pump_until(unkeyed, [&] { return !unkeyed.refresh_busy; });
    // The route is replaced after the creation refresh and before the sync, so only the sync meets
    // the 404.
    world.server.on("GET", "/api/v1/manifest.gz", Reply{.status = 404});
    unkeyed.start_sync(false);
    pump_until(unkeyed, [&] { return !unkeyed.sync_busy; });
    EXPECT_EQ(unkeyed.play_status, "Update paused: server error (404): failed to download manifest.gz");
    EXPECT_FALSE(unkeyed.play_status_detail);
}

// A present client with no version marker counts as up to date, so PLAY starts it without fetching
// the manifest.
TEST(AppPlay, PresentClientWithoutVersionMarkerStartsWithoutSyncing) {
    World world;
    write_file(world.game_dir() / "tho_client.exe", world.client_bytes);
    App app(world, "tok");
    app.settle();
    ASSERT_FALSE(app->installed_version);
    EXPECT_FALSE(app->files_need_sync());
    app->display_tweaks.item_bonuses = false;
    app->start_play();
    EXPECT_TRUE(app->play_busy);
    // Written right before the start.
    EXPECT_EQ(read_file(world.game_dir() / "patches.ini"), core::render_display_tweaks(app->display_tweaks));
    app.settle();
    EXPECT_EQ(world.server.count("GET", "/api/v1/manifest.gz"), 0u);
    ASSERT_TRUE(app->play_status);
    EXPECT_EQ(app->play_status->rfind("Game running (PID ", 0), 0u) << *app->play_status;

    // A refused session is shown as a launch error.
    world.server.on("POST", "/api/v1/auth/game-session",
                    Reply{.status = 401, .body = R"({"error":"expired"})"});
    app->start_play();
    app.settle();
    EXPECT_EQ(app->play_status, "Launch error: server error (401): expired");
}

// Any run already in progress, sync or self-update, makes a request be ignored whether or not the
// game runs; only when idle does a running game give GameRunning instead of Start.
TEST(AppSync, WhatRepairAndUpdateDoInEachState) {
    using ui::SyncRequest;
    struct Case {
        const char* name;
        bool sync_busy, self_update_busy, game_running;
        SyncRequest expected;
    } cases[] = {
        {"idle", false, false, false, SyncRequest::Start},
        {"the game runs", false, false, true, SyncRequest::GameRunning},
        {"a run is under way", true, false, false, SyncRequest::Ignored},
        {"a run is under way and the game runs", true, false, true, SyncRequest::Ignored},
        {"the launcher updates itself", false, true, false, SyncRequest::Ignored},
        {"the launcher updates itself and the game runs", false, true, true, SyncRequest::Ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::sync_request(c.sync_busy, c.self_update_busy, c.game_running), c.expected);
    }
}

// The client started by PLAY keeps its files: Repair Files and UPDATE & PLAY
// are refused with the reason while it runs, and go ahead once it has ended.
TEST(AppPlay, ARunningGameBlocksRepairAndUpdateUntilItEnds) {
    World world;
    TempDir hold;
    // A client that runs until the test lets it go.
    write_file(world.game_dir() / "tho_client.exe", read_file(testsupport::helper_program("update_probe")));
    // A started process inherits the environment at launch, so the variable is set only around the
    // start and cleared afterwards.
    testsupport::set_environment("QV_PROBE_HOLD", hold / "release");
    App app(world, "tok");
    app.settle();
    app->start_play();
    app.settle();
    testsupport::set_environment("QV_PROBE_HOLD", "");
    ASSERT_TRUE(app->game.running()) << app->play_status.value_or("no game started");

    app->start_sync(false);
    EXPECT_FALSE(app->sync_busy);
    EXPECT_EQ(app->play_status, ui::close_game_first_text);
    app->play_status.reset();
    // With 0.9 installed and 1.0 on the server, PLAY needs a sync first, which the running game
    // refuses.
    app->installed_version = "0.9";  // the server has 1.0: PLAY becomes UPDATE & PLAY
    app->start_play();
    EXPECT_FALSE(app->sync_busy);
    EXPECT_FALSE(app->play_busy);
    EXPECT_EQ(app->play_status, ui::close_game_first_text);
    EXPECT_EQ(world.server.count("GET", "/api/v1/manifest.gz"), 0u);

    // Creating the release file lets the held client end.
    write_file(hold / "release", "");
    ASSERT_TRUE(eventually([&] { return !app->game.running(); }, 30s)) << "the client did not end";
    app->start_sync(false);
    EXPECT_TRUE(app->sync_busy);
    app.settle();
    EXPECT_EQ(world.server.count("GET", "/api/v1/manifest.gz"), 1u);
    // The repair replaced the helper's bytes with the client the server serves.
    EXPECT_EQ(read_file(world.game_dir() / "tho_client.exe"), world.client_bytes) << "the repair did not run";
}

// files_need_sync asks for a sync only when the client is missing, or when both the installed and
// the server versions are known and differ; a missing marker or an unknown status never asks for
// one if the client is there.
TEST(AppPlay, OutdatedVersionNeedsSync) {
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        bool status_known;
        bool client_present;
        bool expected;
    };
    const Case cases[] = {
        {"client missing", "1.0", true, false, true}, {"versions equal", "1.0", true, true, false},
        {"versions differ", "0.9", true, true, true}, {"no marker", std::nullopt, true, true, false},
        {"no status", "0.9", false, true, false},
    };
    TempDir dir;
    core::ServerStatus status;
    status.version = "1.0";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is not an error, so every case starts from a folder
        // without the client.
        fs::remove(dir / "tho_client.exe");
        if (c.client_present)
            write_file(dir / "tho_client.exe", "x");
        EXPECT_EQ(ui::files_need_sync(dir.path(), c.status_known ? std::optional(status) : std::nullopt,
                                      c.installed),
                  c.expected);
    }
    // A directory with the client's name is not a client.
    fs::remove(dir / "tho_client.exe");
    fs::create_directory(dir / "tho_client.exe");
    // A directory named like the client does not count as a client, so a sync is needed even with
    // matching versions.
    EXPECT_TRUE(ui::files_need_sync(dir.path(), status, "1.0"));
}

TEST(AppSync, SuccessReportsReadsPatchesAndRecordsTheVersion) {
    World world;
    App app(world);
    app.settle();
    // Set in memory only; the sync re-reads patches.ini, so this change is lost and the file's
    // boni=0 applies.
    app->display_tweaks.talent_tree = true;  // unsaved change, lost at the re-read
    write_file(world.game_dir() / "patches.ini", "boni=0\n");
    // Each run replaces the shared progress record, so a view still holding the previous one never
    // sees the new run's counters.
    auto first_record = app->sync_progress;
    app->start_sync(false);
    EXPECT_NE(app->sync_progress, first_record) << "every run gets a fresh record";
    EXPECT_NE(app->sync_progress->phase.load(), core::SyncPhase::Idle);
    app->start_sync(false);  // refused while busy
    app.settle();
    EXPECT_EQ(world.server.count("GET", "/api/v1/manifest.gz"), 1u);
    ASSERT_TRUE(app->play_status);
    // Matches for example "Ready — 2 files verified (2 updated, 0.1 MB) in 0.3s": both files were
    // fetched, with one decimal for megabytes and seconds.
    EXPECT_TRUE(std::regex_match(
        *app->play_status, std::regex(R"(Ready — 2 files verified \(2 updated, \d+\.\d MB\) in \d+\.\ds)")))
        << *app->play_status;
    EXPECT_FALSE(app->display_tweaks.item_bonuses);
    EXPECT_FALSE(app->display_tweaks.talent_tree);
    EXPECT_EQ(app->installed_version, "1.0");
    EXPECT_EQ(app->sync_progress->phase.load(), core::SyncPhase::Done);
    EXPECT_EQ(world.server.count("POST", "/api/v1/auth/game-session"), 0u) << "play_after was false";

    // A second run finds both files already correct, so nothing is updated and 0.0 MB is
    // downloaded.
    app->start_sync(false);
    app.settle();
    EXPECT_TRUE(std::regex_match(*app->play_status,
                                 std::regex(R"(Ready — 2 files verified \(0 updated, 0\.0 MB\) in .*)")));
}

TEST(AppSync, CancelPausesTheUpdate) {
    World world;
    // 4 << 20 is 4,194,304 bytes, sent as 256 pieces of 16384 bytes 5 ms apart, so the download
    // lasts at least about 1.3 s, long enough to cancel mid-way.
    world.server.on("GET", "/api/v1/files/data/a.pak",
                    Reply{.body = std::string(4 << 20, 'x'),
                          .content_type = "application/octet-stream",
                          .chunk = 16384,
                          .chunk_pause = 5ms});
    App app(world);
    app.settle();
    app->start_sync(false);
    // Wait until the download is under way, then cancel.
    eventually([&] { return app->sync_progress->bytes_downloaded.load() > 0; }, 20s);
    ASSERT_GT(app->sync_progress->bytes_downloaded.load(), 0u);
    app->cancel_sync();
    app.settle();
    EXPECT_EQ(app->play_status, "Update paused: operation cancelled");
    EXPECT_EQ(app->sync_progress->phase.load(), core::SyncPhase::Cancelled);
    // A cancelled sync records no version, so the next PLAY still sees the files as needing a
    // sync.
    EXPECT_FALSE(fs::exists(world.game_dir() / ".veyl_version"));
}

// The server delays decide which task's message arrives first; once both tasks have asked for
// their repaint, a single update must apply both in arrival order, so whichever came last decides
// whether an account remains.
TEST(AppMessages, AllPendingMessagesAreHandledInArrivalOrderInOneFrame) {
    struct Case {
        const char* name;
        std::chrono::milliseconds logout_delay, login_delay;
        bool signed_in_at_end;
    };
    const Case cases[] = {
        {"sign-out arrives first", 0ms, 300ms, true},
        {"sign-in arrives first", 300ms, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.server.on("POST", "/api/v1/auth/logout", Reply{.body = "{}", .delay = c.logout_delay});
        world.server.on(
            "POST", "/api/v1/auth/login",
            Reply{.body = R"({"account_id":7,"username":"bob","token":"T"})", .delay = c.login_delay});
        App app(world, "old");
        app.settle();
        // The creation refresh may still be asking for its repaint; it is the only one.
        ASSERT_TRUE(app.window->wait_for_repaints(1, std::chrono::steady_clock::now() + 20s));
        // Each finished task asks for one repaint, so two more than this count means both the
        // sign-out and the sign-in have posted their messages.
        const int before = 1;
        app->start_sign_out();
        app->username_input = "bob";
        app->password_input = "secret1";
        app->start_auth();
        ASSERT_TRUE(app.window->wait_for_repaints(before + 2, std::chrono::steady_clock::now() + 20s));
        // Exactly one frame handles every pending message, not just the first.
        app->update();  // one frame
        EXPECT_FALSE(app->auth_busy);
        EXPECT_EQ(app->account.has_value(), c.signed_in_at_end);
    }
}

TEST(AppFrames, RepaintEvery60MsOnlyWhileWorkRuns) {
    World world;
    // A delayed 404 for the manifest keeps the sync running through the frame below, then ends it.
    world.server.on("GET", "/api/v1/manifest.gz", Reply{.status = 404, .delay = 200ms});
    App app(world);
    app.settle();
    // Clears what the settle frames asked for, so only the next frames' requests are seen.
    app.window->timed_repaints.clear();
    app->update();
    EXPECT_TRUE(app.window->timed_repaints.empty()) << "idle frames ask for nothing";
    app->start_refresh();
    app->update();
    EXPECT_TRUE(app.window->timed_repaints.empty()) << "a refresh alone does not animate";
    app->start_sync(false);
    app->update();
    ASSERT_FALSE(app.window->timed_repaints.empty());
    EXPECT_EQ(app.window->timed_repaints.back(), 60ms);
    app.settle();
}

// ---- the end of the app --------------------------------------------------------

// A task thread still running at the process's exit is cut off mid-call; under
// Wine that left a finished test program waiting for ever on a lock the task
// held. The app's end therefore waits for every task.
TEST(AppLifetime, DestroyingTheAppWaitsForItsTasks) {
    // The status answer is held for 300 ms and the app is destroyed right away; a single repaint
    // afterwards shows the creation refresh still ran to its end during destruction.
    World world;
    world.server.on("GET", "/api/v1/status", Reply{.body = status_json("1.0"), .delay = 300ms});
    App app(world, "T");
    app.app.reset();
    // Asking for a repaint is the last thing a task does.
    EXPECT_EQ(app.window->repaints(), 1) << "the creation refresh was still running";
}

// Nor waiting out a server that holds its answer: the refresh's requests give
// up within about a second of the app's end, where the time-out is far off.
TEST(AppLifetime, DestroyingTheAppEndsARefreshTheServerHolds) {
    World world;
    // The server holds the status for 5 s under a 60 s time-out, yet destruction must finish
    // within 3 s, and the refresh still sends its one repaint.
    world.server.on("GET", "/api/v1/status", Reply{.body = status_json("1.0"), .delay = 5s});
    auto env = world.environment();
    env.timeouts.total = 60s;
    auto window = std::make_shared<FakeWindow>();
    auto app = std::make_unique<ui::LauncherApp>(world.startup("T"), window, env);
    ASSERT_TRUE(wait_for_request(world.server, "GET", "/api/v1/status"));
    const auto before = std::chrono::steady_clock::now();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(window->repaints(), 1);
}

// Waiting must not mean finishing a download nobody will see: the app's end
// cancels it, and nothing half-done is left as the new version.
TEST(AppLifetime, DestroyingTheAppCancelsASyncUnderWay) {
    World world;
    // 256 pieces 20 ms apart: about five seconds if it ran to the end.
    world.server.on("GET", "/api/v1/files/data/a.pak",
                    Reply{.body = std::string(4 << 20, 'x'),
                          .content_type = "application/octet-stream",
                          .chunk = 16384,
                          .chunk_pause = 20ms});
    App app(world);
    app.settle();
    app->start_sync(false);
    // A copy of the shared progress record, so its phase can still be read after the app is gone.
    const auto progress = app->sync_progress;
    ASSERT_TRUE(eventually([&] { return progress->bytes_downloaded.load() > 0; }, 20s));
    const auto before = std::chrono::steady_clock::now();
    app.app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(progress->phase.load(), core::SyncPhase::Cancelled);
    EXPECT_FALSE(fs::exists(world.game_dir() / ".veyl_version"));
    // Neither the version marker nor the partly downloaded file remains after the cancelled sync.
    EXPECT_FALSE(fs::exists(world.game_dir() / "data" / "a.pak"));
}

// ---- the log file the window writes for support -----------------------------

namespace {

// The process's logger replaced, for one test, by one that writes only the log
// file of `base` through the launcher's own sink.
class LogFileCapture {
  public:
    // Opens the launcher's own log sink at the log path for base, installs a logger on it as the
    // default, and flushes on every message so text() sees each line as soon as it is logged.
    LogFileCapture(const fs::path& base, spdlog::level::level_enum level) : m_base(base) {
        auto sink = core::open_log_file(core::log_file_path(base));
        EXPECT_TRUE(sink) << sink.error().display();
        auto logger = std::make_shared<spdlog::logger>("veyl-launcher", *sink);
        logger->set_level(level);
        logger->flush_on(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
    }
    // Puts back the logger that was default when the capture was made.
    ~LogFileCapture() { spdlog::set_default_logger(m_previous); }
    // Copying is removed so the previous logger is restored exactly once.
    LogFileCapture(const LogFileCapture&) = delete;
    LogFileCapture& operator=(const LogFileCapture&) = delete;

    // As lines end in "\n": the logger writes CR LF on Windows.
    std::string text() const {
        std::string text = read_file(core::log_file_path(m_base));
        std::erase(text, '\r');
        return text;
    }

  private:
    fs::path m_base;
    // Default member initialisers run before the constructor body, so this captures the logger
    // that was default before the body replaces it.
    std::shared_ptr<spdlog::logger> m_previous = spdlog::default_logger();
};

// Returns the text after prefix, or a placeholder that cannot appear in the log, so a missing or
// differently worded message makes the expected line fail to match.
std::string without_prefix(const std::optional<std::string>& text, const std::string& prefix) {
    if (!text || text->rfind(prefix, 0) != 0)
        return "(no message starting with \"" + prefix + "\")";
    return text->substr(prefix.size());
}

}  // namespace

// Each case prepares the world, runs one event and lists texts that must appear in the log file;
// parts with varying numbers, such as durations and byte counts, are split into separate texts.
TEST(AppLog, EventsLeaveTheirRecordsInTheLogFile) {
    struct Case {
        const char* name;
        std::function<void(World&)> prepare;
        std::function<void(App&)> act;
        // Texts that must each stand in the file, given the world and the app afterwards.
        std::function<std::vector<std::string>(const World&, App&)> expected;
    };
    const Case cases[] = {
        {"a refresh that fails",
         [](World& w) {
             // The failed refresh logs the server's address together with the same error text the
             // window shows.
             w.server.on("GET", "/api/v1/status", Reply{.status = 500, .body = R"({"error":"maintenance"})"});
         },
         [](App&) {},
         [](const World& w, App&) {
             return std::vector<std::string>{
                 "[warning] refresh of " + w.server.base_url() +
                 ": server answered with an error: server error (500): maintenance\n"};
         }},
        {"a sync whose file keeps arriving wrong",
         [](World& w) {
             // "game dat!" has the same nine bytes' length as "game data" but a different hash, so
             // the file fails verification each time it is downloaded.
             w.server.on("GET", "/api/v1/files/data/a.pak",
                         Reply{.body = "game dat!", .content_type = "application/octet-stream"});
         },
         [](App& app) {
             app->start_sync(false);
             app.settle();
         },
         [](const World& w, App& app) {
             return std::vector<std::string>{
                 "[info] sync start: game folder " + core::path_to_text(w.game_dir()) + ", server " +
                     w.server.base_url() + ", version 1.0\n",
                 "[warning] sync failed while downloading after ", " s: 2 of 2 files verified, ",
                 " bytes downloaded: " + without_prefix(app->play_status, "Update paused: ") + "\n"};
         }},
        {"a game start",
         [](World& w) {
             // Client and marker match the status's 1.0, so PLAY starts the game without syncing.
             write_file(w.game_dir() / "tho_client.exe", w.client_bytes);
             write_file(w.game_dir() / ".veyl_version", "1.0");
         },
         [](App& app) {
             app->start_play();
             app.settle();
         },
         [](const World& w, App& app) {
             return std::vector<std::string>{"[info] game start: asking " + w.server.base_url() +
                                                 " for a game session, client in " +
                                                 core::path_to_text(w.game_dir()) + "\n",
                                             "[info] game start: " + app->play_status.value_or("?") + "\n"};
         }},
        {"a settings save that fails", [](World& w) { fs::create_directories(w.config_path()); },
         [](App& app) { app->save_settings(); },
         [](const World& w, App& app) {
             return std::vector<std::string>{
                 "[warning] settings not saved (" + core::path_to_text(w.config_path()) +
                 "): " + without_prefix(app->settings_message, "Could not save: ") + "\n"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        c.prepare(world);
        // The capture begins after prepare and before the app exists; the app lives in the inner
        // block, so it and its tasks end before the capture restores the previous logger.
        LogFileCapture log(world.base.path(), spdlog::level::info);
        {
            App app(world, "tok");
            app.settle();
            c.act(app);
            const std::string text = log.text();
            for (const auto& expected : c.expected(world, app))
                EXPECT_NE(text.find(expected), std::string::npos) << "missing: " << expected << "\nin:\n"
                                                                  << text;
        }
    }
}

// A whole session at debug level (HTTP diagnostics included): sign-in with a
// password, the account lookup with the token, a sync, a game session, a
// failed sign-in and a sign-out. None of their secret values reaches the file.
TEST(AppLog, NoSecretOfASessionReachesTheLogFile) {
    // Distinct, easily searched values, so any appearance of one in the log can be found.
    const std::string token = "tok-7Qx9vR2mLk";
    const std::string password = "pw-Hs83!kq";
    const std::string wrong_password = "pw-Wrong-55";
    const std::string sid = "sid-c0ffee4242";
    const std::string rootkey = "rootkey-b4d5e6f7";
    World world;
    world.server.on("POST", "/api/v1/auth/login",
                    Reply{.body = R"({"account_id":7,"username":"bob","token":")" + token + R"("})"});
    world.server.on(
        "POST", "/api/v1/auth/game-session",
        Reply{.body = R"({"sid":")" + sid + R"(","rootkey":")" + rootkey +
                      R"(","uid":1,"accid":2,"game_host":"10.0.0.5","game_port":7001,)"
                      R"("chat_host":"c","chat_port":7002,"instance_id":"eu-1","launch_args":[]})"});
    // Debug level includes the HTTP diagnostics, where request headers and bodies could otherwise
    // carry these values.
    LogFileCapture log(world.base.path(), spdlog::level::debug);
    {
        App app(world);
        app.settle();
        app->username_input = "bob";
        app->password_input = password;
        app->start_auth();
        app.settle();
        ASSERT_EQ(app->config.saved_token, token);
        // The refresh started by Check Updates looks up the account with the saved token.
        app->check_updates();  // the account lookup sends the token
        app.settle();
        // No client is installed, so PLAY syncs first and then requests the session carrying sid
        // and rootkey.
        app->start_play();  // sync, then the game session
        app.settle();
        ASSERT_TRUE(app->play_status && app->play_status->rfind("Game running", 0) == 0) << *app->play_status;
        ASSERT_TRUE(wait_for_file(world.game_dir() / "launch-record"));
        app->start_sign_out();
        // Sign-out has no busy flag, so its request is awaited on the server.
        ASSERT_TRUE(wait_for_request(world.server, "POST", "/api/v1/auth/logout"));
        world.server.on("POST", "/api/v1/auth/login",
                        Reply{.status = 401, .body = R"({"error":"Wrong password."})"});
        app->password_input = wrong_password;
        app->start_auth();
        app.settle();
        // Seven tasks in all (two refreshes, two sign-ins, sync, play, sign-out): the
        // sign-out has no busy flag, and no task may log after the capture ends.
        ASSERT_TRUE(app.window->wait_for_repaints(7, std::chrono::steady_clock::now() + 20s));
    }
    const std::string text = log.text();
    // The session really went through the file: otherwise finding nothing proves nothing.
    for (const char* expected : {"signed in as bob", "game start: Game running", "Authorization: [hidden]",
                                 "sign-in failed: server error (401)"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // None of the secrets may appear anywhere in the file.
    for (const auto& secret : {token, password, wrong_password, sid, rootkey})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " is in the log:\n" << text;
}

// A launcher folder that cannot be written: the notice says so, the automatic
// self-update asks the server for no build and says what to do instead, a
// closed notice stays closed at the next start, and a game folder moved into
// OneDrive brings a new one.
TEST(AppFolders, AReadOnlyLauncherFolderIsSaidOnceAndBlocksSelfUpdate) {
    World world;
    // The offered digest differs from the local build, so an update would normally be started
    // automatically.
    world.server.on("HEAD", std::string(core::launcher_download_path),
                    Reply{.headers = {{"x-launcher-sha256", std::string(64, 'a')}}});
    auto startup = world.startup("tok");
    // The launcher's folder is marked as not writable, and onedrive_dirs lists a folder under the
    // test base for the later game-folder check.
    startup.folders.launcher_dir = world.base / "Program Files";
    startup.folders.launcher_dir_writable = false;
    startup.folders.user_data_root = world.base.path();
    startup.folders.onedrive_dirs = {world.base / "OneDrive"};
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp app(startup, window, world.environment());
    // The folder notice is set during construction, before any task message has been handled.
    ASSERT_TRUE(app.folder_notice);
    EXPECT_EQ(app.folder_notice->rfind("The launcher's folder cannot be written", 0), 0u)
        << *app.folder_notice;
    pump_until(app, [&] { return !app.refresh_busy; });
    EXPECT_TRUE(app.self_update_attempted);
    EXPECT_FALSE(app.self_update_busy);
    EXPECT_EQ(app.self_update_error, core::unwritable_launcher_folder_text);
    // The refused self-update never asked for the build: no GET on the download path was recorded.
    for (const auto& r : world.server.requests())
        EXPECT_FALSE(r.method == "GET" && r.path == std::string(core::launcher_download_path))
            << "a build was fetched";

    // Closing the notice is saved in the settings file, which is reloaded below for the next
    // start.
    app.close_folder_notice();
    EXPECT_FALSE(app.folder_notice);
    startup.config = core::load_config(world.config_path());
    EXPECT_EQ(startup.config.saved_token, "tok") << "closing the notice lost the sign-in";
    ui::LauncherApp next(startup, window, world.environment());
    EXPECT_FALSE(next.folder_notice) << "a closed notice came back";

    // A game folder inside one of onedrive_dirs raises a new notice when the settings are saved.
    next.game_dir_input = core::path_to_text(world.base / "OneDrive" / "Spiele");
    next.save_settings();
    ASSERT_TRUE(next.folder_notice);
    EXPECT_NE(next.folder_notice->find("is inside OneDrive"), std::string::npos) << *next.folder_notice;
    pump_until(next, [&] { return !next.refresh_busy; });
}

// ---- reconnecting by itself -------------------------------------------------------

// The server sends a proxy's error page, then comes back: the window asks again
// after 5 s without a click, shows no markup meanwhile, and stops asking once
// the status is back.
TEST(AppReconnect, AsksAgainAfterTheGrowingPauseUntilTheStatusIsBack) {
    World world;
    // A proxy-style HTML error page: the window must show a short text taken from its title, not
    // the markup.
    world.server.on("GET", "/api/v1/status",
                    Reply{.status = 502,
                          .body = "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>"
                                  "<center><h1>502 Bad Gateway</h1></center></body></html>",
                          .content_type = "text/html"});
    // The app reads time through this clock, so the test moves time by changing the shared value
    // instead of waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto env = world.environment();
    env.clock = [now] { return *now; };
    auto window = std::make_shared<FakeWindow>();
    ui::LauncherApp app(world.startup(), window, env);
    pump_until(app, [&] { return !app.refresh_busy; });
    EXPECT_EQ(app.status_error, "The server is having trouble (502 Bad Gateway).");
    EXPECT_EQ(app.status_failure, ui::StatusFailure::ServerPage);
    auto asked_for = [&](std::chrono::milliseconds delay) {
        return std::find(window->timed_repaints.begin(), window->timed_repaints.end(), delay) !=
               window->timed_repaints.end();
    };
    // After the first failure the app asks to be woken in 5000 ms for its next try.
    EXPECT_TRUE(asked_for(5000ms)) << "the window must wake itself for the next try";
    const auto generation = app.news_generation;
    // The first news list received counts as generation 1.
    EXPECT_EQ(generation, 1u);
    EXPECT_TRUE(asked_for(0ms)) << "a new news list gets the frame that settles its card";
    window->timed_repaints.clear();

    *now += 4s;
    // Four seconds into a five-second pause, a frame must not start the refresh yet.
    app.update();
    EXPECT_FALSE(app.refresh_busy) << "not before the pause is over";
    *now += 1s;
    app.update();
    EXPECT_TRUE(app.refresh_busy) << "the refresh starts by itself";
    pump_until(app, [&] { return !app.refresh_busy; });
    // Two failures in a row double the pause: 5 s × 2 gives the 10000 ms wake-up asked for.
    EXPECT_EQ(app.reconnect().failures(), 2);
    EXPECT_TRUE(asked_for(10000ms)) << "the pause doubles";
    EXPECT_EQ(app.news_generation, generation) << "the same news again keep the reader's place";

    // Check Updates does not wait for the pause.
    world.server.on("GET", "/api/v1/status", Reply{.body = status_json("1.0")});
    // Check Updates starts a refresh at once, and a successful status resets the failure count to
    // 0.
    app.check_updates();
    EXPECT_TRUE(app.refresh_busy);
    pump_until(app, [&] { return !app.refresh_busy; });
    EXPECT_TRUE(app.server_status);
    EXPECT_FALSE(app.status_error);
    EXPECT_EQ(app.reconnect().failures(), 0);
    *now += 10min;
    window->timed_repaints.clear();
    // With the status known, even ten minutes later a frame neither starts a refresh nor asks for
    // a timed repaint.
    app.update();
    EXPECT_FALSE(app.refresh_busy) << "no refresh by itself while the status is known";
    EXPECT_TRUE(window->timed_repaints.empty());
}

// A failing status schedules reconnect tries, but none starts while self_update_busy is set; the
// next frame after it clears starts the refresh.
TEST(AppReconnect, WaitsWhileTheLauncherUpdatesItself) {
    World world;
    world.server.on("GET", "/api/v1/status", Reply{.status = 500, .body = "down"});
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto env = world.environment();
    env.clock = [now] { return *now; };
    ui::LauncherApp app(world.startup(), std::make_shared<FakeWindow>(), env);
    pump_until(app, [&] { return !app.refresh_busy; });
    // A 500 with a plain-text body counts as an error answer, not as a server page.
    EXPECT_EQ(app.status_failure, ui::StatusFailure::ErrorAnswer) << "a text body is not a page";
    app.self_update_busy = true;  // as while SelfUpdateTask runs
    *now += 1min;
    app.update();
    EXPECT_FALSE(app.refresh_busy);
    app.self_update_busy = false;
    app.update();
    EXPECT_TRUE(app.refresh_busy);
    pump_until(app, [&] { return !app.refresh_busy; });
}
