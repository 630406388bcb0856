// The launcher's core and its application state against the reference server,
// in-process on 127.0.0.1, with a small sample game and the sample client: the
// whole road from a new account to a started game client.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/settings/patches.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/folder_digests.hpp"
#include "support/temp_dir.hpp"
#include "ui/app.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using refserver_test::wait_for_client_record;
using testsupport::digests_below;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

using Clock = std::chrono::steady_clock;
// Bound for every wait in this file: the message pump, the client's record and the repaint count
// all give up after 60 seconds.
constexpr auto wait_limit = std::chrono::seconds(60);

// The version the reference server publishes; a finished sync must leave it as the installed
// version, while the second test starts from "e2e-0".
constexpr const char* game_version = "e2e-1";
// Registered in both tests; the first test signs in as "  E2E_Player " and expects this spelling
// back, so names match after trimming and regardless of case.
constexpr const char* username = "e2e_player";
constexpr const char* password = "secret-pass";

// Served as the news; the first test expects the items in file order, n2 before n1, and compares
// n2 field by field.
const char* const news_file = R"({
  "credits": "e2e team",
  "items": [
    {"id": "n2", "date": "2024-06-02", "title": "Patch 1.4", "category": "patch notes", "body": "New map.\nFixed the ferry."},
    {"id": "n1", "date": "2024-06-01", "title": "Welcome", "category": "news", "body": "Hello."}
  ]
})";

// A non-string element becomes a placeholder so the comparison fails visibly instead of throwing;
// a missing or non-array "args" yields an empty list, which then fails the 25-argument check.
std::vector<std::string> recorded_args(const json& record) {
    std::vector<std::string> args;
    if (record.contains("args") && record["args"].is_array())
        for (const auto& a : record["args"])
            args.push_back(a.is_string() ? a.get<std::string>() : "<not a string>");
    return args;
}

::testing::AssertionResult same_folder(const std::string& recorded, const fs::path& expected) {
    // The error_code overload does not throw, so a missing path ends as a failure showing both
    // paths; equivalence lets the recorded folder be spelled differently yet name the same
    // directory.
    std::error_code ec;
    if (fs::equivalent(fs::path(recorded), expected, ec))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << recorded << " is not " << expected;
}

// Counts repaint requests and notes a close request; delayed repaints are ignored. The fields are
// atomic so the test can read them while other threads write.
class FakeWindow : public ui::WindowHandle {
  public:
    void request_repaint() override { ++repaints; }
    void request_repaint_after(std::chrono::milliseconds) override {}
    void request_close() override { closed = true; }
    std::atomic<int> repaints{0};
    std::atomic<bool> closed{false};
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // A sample game of 2u << 20 bytes (2 MiB) with the built sample client; the digests of
        // what was written become the reference every installed folder must match, and their count
        // must equal what the writer reports.
        auto sample = refserver::write_sample_game(temp / "source", 2u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        source_files = digests_below(temp / "source");
        ASSERT_EQ(source_files.size(), sample->files);
        write_file(temp / "news.json", news_file);

        // The instance id "quorvale-e2e" set here comes back in the status and as the client's
        // -instanceid argument.
        settings = refserver_test::world_settings(temp / "data" / "accounts.sqlite3", temp / "source",
                                                  temp / "news.json", game_version, "quorvale-e2e");
        // start gives an error text on failure; the fixture owns the server for the whole test,
        // and base is the URL every client uses.
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        base = server->base_url();
    }

    // Sums the sizes of files named by UTF-8 relative paths; this is the byte count a sync must
    // report for downloading exactly those files.
    std::uint64_t bytes_of(const fs::path& root, const std::vector<std::string>& relative) {
        std::uint64_t total = 0;
        for (const auto& r : relative)
            total += fs::file_size(root / core::path_from_utf8(r));
        return total;
    }

    // The game folder matches the server's, plus what the launcher and the client add.
    void expect_same_files(const fs::path& game_dir) {
        // Digests are keyed by relative path; the three files the launcher and the client write
        // are dropped, so any missing, extra or changed game file makes the maps differ.
        auto installed = digests_below(game_dir);
        for (const char* own : {".veyl_version", "patches.ini", "client_run.json"})
            installed.erase(own);
        EXPECT_EQ(installed, source_files);
    }

    core::SyncOutcome sync(const fs::path& game_dir, std::shared_ptr<core::SyncProgress> progress) {
        // Set before the call so the later check that the phase reached Done shows the sync moved
        // it on.
        progress->phase = core::SyncPhase::FetchingManifest;
        return core::run_sync(base, game_dir, std::string(game_version), std::move(progress),
                              std::make_shared<std::atomic<bool>>(false));
    }

    // The 25 arguments for a windowed client, with the session's random values
    // taken from what the client received.
    std::vector<std::string> expected_args(const std::string& rootkey, std::int64_t account_id,
                                           const std::string& sid, const std::string& width,
                                           const std::string& height, const std::string& language) {
        const std::string id = std::to_string(account_id);
        // clang-format off
        return {"-ip", "127.0.0.1:7101", "-vtca", "127.0.0.1", "-vtcp", "7102",
                "-rootkey", rootkey, "-uid", id, "-accid", id, "-sid", sid,
                "-w", width, "-h", height, "-language", language, "-serverlanguage", language,
                "-instanceid", "quorvale-e2e", "-standalone"};
        // clang-format on
    }

    TempDir temp;
    std::map<std::string, std::string> source_files;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    std::string base;
};

// Catches any break between the layers: API records that no longer decode what
// the server sends, a sync that leaves a file different from the server's or
// repairs more or less than it must, and a client started with the wrong
// arguments, folder or display tweaks.
TEST_F(EndToEnd, AccountSyncRepairAndPlayThroughTheCore) {
    auto client = core::ApiClient::create(base);

    auto registered = core::register_account(client, username, password);
    ASSERT_TRUE(registered) << registered.error().display();
    EXPECT_EQ(registered->username, username);
    EXPECT_GT(registered->account_id, 0);
    // Other case, same name: rejected with 409, so a second account cannot differ only in case.
    auto again = core::register_account(client, "E2E_PLAYER", password);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "server error (409): Username already taken.");

    auto wrong = core::sign_in(client, username, "not-the-password");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "server error (401): Invalid username or password.");
    // Surrounding spaces and other case still sign in; the token differs from the one registration
    // gave, and this one is the token that must survive the later sign-out.
    auto signed_in = core::sign_in(client, "  E2E_Player ", password);
    ASSERT_TRUE(signed_in) << signed_in.error().display();
    EXPECT_EQ(signed_in->username, username) << "the name as registered";
    EXPECT_EQ(signed_in->account_id, registered->account_id);
    EXPECT_NE(signed_in->token, registered->token) << "each sign-in has its own token";
    const std::string token = signed_in->token;

    auto status = core::fetch_status(client);
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(status->status, "online");
    EXPECT_EQ(status->version, game_version);
    EXPECT_EQ(status->game_host, "127.0.0.1");
    EXPECT_EQ(status->game_port, 7101);
    EXPECT_EQ(status->instance_id, "quorvale-e2e");
    EXPECT_EQ(status->manifest_files, source_files.size());
    std::vector<std::string> all_paths;
    for (const auto& [path, digest] : source_files)
        all_paths.push_back(path);
    // The size of every source file together: the status must report it and the first sync must
    // download exactly that many bytes.
    const std::uint64_t total_bytes = bytes_of(temp / "source", all_paths);
    EXPECT_EQ(status->manifest_bytes, total_bytes);
    // No launcher build is served by this world, so the digest is absent.
    EXPECT_FALSE(status->launcher_sha256) << "no launcher is published";

    auto news = core::fetch_news(client);
    ASSERT_TRUE(news) << news.error().display();
    EXPECT_EQ(news->credits, "e2e team");
    ASSERT_EQ(news->items.size(), 2u);
    EXPECT_EQ(news->items[0],
              (core::NewsItem{"n2", "2024-06-02", "Patch 1.4", "patch notes", "New map.\nFixed the ferry."}));
    EXPECT_EQ(news->items[1].id, "n1");

    auto account = core::fetch_account(client, token);
    ASSERT_TRUE(account) << account.error().display();
    EXPECT_EQ(account->account_id, registered->account_id);
    EXPECT_EQ(account->username, username);
    EXPECT_FALSE(account->is_admin);

    // First installation into a folder that does not exist yet.
    const fs::path game = temp / "install dir" / "spiel";
    // The sync updates this shared object while running; its atomics are read once run_sync has
    // returned.
    auto progress = std::make_shared<core::SyncProgress>();
    // The parent folder does not exist and has a space in its name; every file is downloaded and
    // none counts as up to date.
    auto first = sync(game, progress);
    ASSERT_TRUE(first.result) << first.result.error().display();
    EXPECT_EQ(first.result->total_files, source_files.size());
    EXPECT_EQ(first.result->files_downloaded, source_files.size());
    EXPECT_EQ(first.result->up_to_date_files, 0u);
    EXPECT_EQ(first.result->bytes_downloaded, total_bytes);
    EXPECT_EQ(progress->phase.load(), core::SyncPhase::Done);
    EXPECT_EQ(progress->files_downloaded.load(), source_files.size());
    EXPECT_EQ(first.version, game_version);
    EXPECT_EQ(core::read_installed_version(game), game_version);
    expect_same_files(game);

    // One file changed in place (same size, one byte different) and one deleted:
    // exactly those two come back.
    const std::string corrupted = "data/maps/world_01.pak";
    // A path with a space, to be removed and restored.
    const std::string deleted = "data/sound/music 02.ogg";
    {
        // Flipping the middle byte with 0x5A keeps the size, so only the digest can reveal the
        // change.
        std::string bytes = read_file(game / corrupted);
        ASSERT_FALSE(bytes.empty());
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
        write_file(game / corrupted, bytes);
        ASSERT_TRUE(fs::remove(game / core::path_from_utf8(deleted)));
    }
    progress = std::make_shared<core::SyncProgress>();
    // Only the corrupted and the deleted file come back, with their sizes as the byte count; all
    // others are counted as up to date.
    auto repair = sync(game, progress);
    ASSERT_TRUE(repair.result) << repair.result.error().display();
    EXPECT_EQ(repair.result->total_files, source_files.size());
    EXPECT_EQ(repair.result->files_downloaded, 2u);
    EXPECT_EQ(repair.result->up_to_date_files, source_files.size() - 2);
    EXPECT_EQ(repair.result->bytes_downloaded, bytes_of(temp / "source", {corrupted, deleted}));
    EXPECT_EQ(progress->files_to_download.load(), 2u);
    expect_same_files(game);

    // The client reads the tweaks the window writes before a start.
    core::DisplayTweaks tweaks;
    // Written before the start; the client records the patches.ini it finds, compared later with
    // render_display_tweaks.
    tweaks.talent_tree = true;
    tweaks.item_bonuses = false;
    ASSERT_TRUE(core::write_display_tweaks(game, tweaks));
    // The downloaded client has no execute permission; starting it must cope.

    core::LauncherConfig config;
    // Spaces around the language and within the resolution are expected to vanish: the client gets
    // "de", "1600" and "900".
    config.language = " de ";
    config.resolution = "1600 x 900";
    config.windowed = true;
    // Success text starts with "Game running (PID " and ends with the game server address.
    auto played = core::run_play(base, token, game, config);
    ASSERT_FALSE(played.is_error) << played.text;
    EXPECT_EQ(played.text.rfind("Game running (PID ", 0), 0u) << played.text;
    EXPECT_TRUE(played.text.ends_with(") — connected to 127.0.0.1:7101")) << played.text;

    // The sample client records its arguments, working folder and patches.ini as JSON; this waits
    // up to wait_limit for it.
    auto record = wait_for_client_record(game, wait_limit);
    ASSERT_TRUE(record) << "the client did not write its record in time";
    ASSERT_TRUE(record->is_object()) << "the client record is not JSON";
    auto args = recorded_args(*record);
    ASSERT_EQ(args.size(), 25u);
    // Random per session, so they are taken from the record and only required to be non-empty and
    // distinct.
    const std::string rootkey = args[7];
    const std::string sid = args[13];
    EXPECT_FALSE(rootkey.empty());
    EXPECT_FALSE(sid.empty());
    EXPECT_NE(rootkey, sid);
    EXPECT_EQ(args, expected_args(rootkey, registered->account_id, sid, "1600", "900", "de"));

    // The same list the launcher builds for that session.
    core::GameSessionResponse session;
    session.sid = sid;
    session.rootkey = rootkey;
    session.uid = session.accid = registered->account_id;
    session.game_host = settings.game_host;
    session.game_port = settings.game_port;
    session.chat_host = settings.chat_host;
    session.chat_port = settings.chat_port;
    session.instance_id = settings.instance_id;
    EXPECT_EQ(args, core::client_arguments(session, config));

    ASSERT_TRUE((*record)["working_dir"].is_string());
    EXPECT_TRUE(same_folder((*record)["working_dir"].get<std::string>(), game));
    ASSERT_TRUE((*record)["patches_ini"].is_string()) << record->dump();
    EXPECT_EQ((*record)["patches_ini"].get<std::string>(), core::render_display_tweaks(tweaks));

    // Signing out revokes only that token.
    ASSERT_TRUE(core::sign_out(client, registered->token));
    auto revoked = core::fetch_account(client, registered->token);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().display(), "server error (401): Invalid or expired token.");
    EXPECT_TRUE(core::fetch_account(client, token));
}

// The window's road to a game start: refresh at creation, sign-in, then PLAY on
// an outdated folder, which synchronises first and starts the client after.
// Catches a lost play_after, a sync that re-downloads an intact file, and a
// start that skips writing patches.ini.
TEST_F(EndToEnd, PlayOnAnOutdatedFolderSyncsThenStartsTheClient) {
    // An earlier version is installed: only the client is there, intact.
    const fs::path game = temp / "app" / "spiel";
    // Only the client executable, intact, and version e2e-0: the sync must fetch every other file
    // and keep the client.
    fs::create_directories(game);
    fs::copy_file(temp / "source" / core::client_executable_name, game / core::client_executable_name);
    ASSERT_TRUE(core::write_installed_version(game, "e2e-0"));
    {
        // A short-lived client registers the account the app will sign in with.
        auto client = core::ApiClient::create(base);
        ASSERT_TRUE(core::register_account(client, username, password));
    }

    ui::AppStartup startup;
    startup.config.server_url = base;
    startup.config.game_dir = game;
    // Off so the refresh only reports on the launcher and starts no self-update.
    startup.config.auto_update_launcher = false;
    // Under the temp folder, so the saved token is written there and can be reloaded below.
    startup.config_path = temp / "app" / "veyl-launcher.toml";
    startup.base_dir = temp / "app";
    auto window = std::make_shared<FakeWindow>();
    // Construction reads the installed version from the folder and starts the refresh awaited
    // below.
    ui::LauncherApp app(std::move(startup), window);
    EXPECT_EQ(app.installed_version, "e2e-0");

    std::vector<std::string> play_statuses;
    // Handles messages until `done` holds; false when the deadline passed first.
    auto pump_until = [&](const std::function<bool()>& done) {
        const auto deadline = Clock::now() + wait_limit;
        while (!done()) {
            if (!app.wait_for_message(deadline))
                return false;
            app.update();
            if (app.play_status && (play_statuses.empty() || play_statuses.back() != *app.play_status))
                play_statuses.push_back(*app.play_status);
        }
        return true;
    };

    // After the refresh the versions differ ("e2e-0" against "e2e-1"), so the folder needs a sync.
    ASSERT_TRUE(pump_until([&] { return !app.refresh_busy; }));
    ASSERT_TRUE(app.server_status) << app.status_error.value_or("");
    EXPECT_EQ(app.server_status->version, game_version);
    EXPECT_EQ(app.news.size(), 2u);
    ASSERT_TRUE(app.launcher_update);
    EXPECT_FALSE(app.launcher_update->update_available);
    EXPECT_TRUE(app.files_need_sync());

    app.username_input = username;
    app.password_input = password;
    // auth_busy is set at once; the token is saved and the config file must hold the same one.
    app.start_auth();
    ASSERT_TRUE(app.auth_busy);
    ASSERT_TRUE(pump_until([&] { return !app.auth_busy; }));
    ASSERT_TRUE(app.account) << app.account_message.value_or("");
    ASSERT_TRUE(app.config.saved_token);
    EXPECT_EQ(core::load_config(app.config_path).saved_token, app.config.saved_token);

    // An outdated folder makes PLAY start a sync, not the client; the start follows the sync's
    // result.
    app.start_play();
    EXPECT_TRUE(app.sync_busy) << "an outdated folder is synchronised first";
    EXPECT_FALSE(app.play_busy);
    // Done once both tasks are idle and the status no longer starts with "Ready", that is, the
    // start's message has replaced the sync's summary.
    ASSERT_TRUE(pump_until([&] {
        return !app.sync_busy && !app.play_busy && app.play_status && app.play_status->rfind("Ready", 0) != 0;
    }));

    // Exactly the sync's summary, then the start; n files verified with n - 1 updated, since the
    // copied client was intact.
    ASSERT_EQ(play_statuses.size(), 2u) << ::testing::PrintToString(play_statuses);
    const std::string ready_prefix = "Ready — " + std::to_string(source_files.size()) + " files verified (" +
                                     std::to_string(source_files.size() - 1) + " updated, ";
    EXPECT_EQ(play_statuses[0].rfind(ready_prefix, 0), 0u) << play_statuses[0];
    EXPECT_EQ(play_statuses[1].rfind("Game running (PID ", 0), 0u) << play_statuses[1];
    EXPECT_TRUE(play_statuses[1].ends_with(") — connected to 127.0.0.1:7101")) << play_statuses[1];
    EXPECT_EQ(app.installed_version, game_version);
    EXPECT_EQ(core::read_installed_version(game), game_version);
    EXPECT_FALSE(app.files_need_sync());
    EXPECT_EQ(app.sync_progress->phase.load(), core::SyncPhase::Done);
    // Each of the four tasks asks for a repaint just after posting its message.
    testsupport::eventually([&] { return window->repaints.load() >= 4; }, wait_limit);
    EXPECT_EQ(window->repaints.load(), 4);
    EXPECT_FALSE(window->closed.load());
    expect_same_files(game);

    auto record = wait_for_client_record(game, wait_limit);
    ASSERT_TRUE(record) << "the client did not write its record in time";
    ASSERT_TRUE(record->is_object());
    auto args = recorded_args(*record);
    ASSERT_EQ(args.size(), 25u);
    // Defaults of a new config: 1280 by 720, English.
    EXPECT_EQ(args, expected_args(args[7], app.account->account_id, args[13], "1280", "720", "en"));
    ASSERT_TRUE((*record)["working_dir"].is_string());
    EXPECT_TRUE(same_folder((*record)["working_dir"].get<std::string>(), game));
    ASSERT_TRUE((*record)["patches_ini"].is_string()) << "the start writes patches.ini first";
    // Shows the start wrote patches.ini from the app's tweaks before the client read it.
    EXPECT_EQ((*record)["patches_ini"].get<std::string>(), core::render_display_tweaks(app.display_tweaks));
}

}  // namespace
