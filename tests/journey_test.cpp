// A player's journey through the real window (Xvfb, xdotool) against the
// reference server and its sample game: register, check for updates, install
// and play, repair a damaged file, pause a download, change settings, read the
// credits, sign out and in again, and find the sign-in kept after a restart.
// Positions come from the window's own layout log; outcomes are checked on
// disk and through the server. A screenshot is taken at every step.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/platform/sha256.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/settings/config.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/folder_digests.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using refserver_test::wait_for_client_record;
using testsupport::digests_below;
using testsupport::LauncherWindow;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::XDisplay;

namespace {

constexpr const char* game_version = "journey-1";
constexpr const char* username = "journey_player";
constexpr const char* password = "secret-pass";

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

class Journey : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = testsupport::x_session_unavailable()) {
            if (std::getenv("CI"))
                FAIL() << *why;
            GTEST_SKIP() << *why;
        }
        auto sample = refserver::write_sample_game(temp / "server-game", 2u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        write_file(temp / "news.json",
                   R"({"credits":"journey","items":[{"id":"1","date":"2026-12-01","title":"Welcome",)"
                   R"("category":"straße","body":"The gates are open."}]})");
        settings =
            refserver_test::world_settings(temp / "server-data" / "accounts.sqlite3", temp / "server-game",
                                           temp / "news.json", game_version, "quorvale-journey");
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        fs::create_directories(temp / "launcher");
        exe = temp / "launcher" / "Quorvale-Launcher";
        fs::copy_file(testsupport::launcher_executable(), exe);
    }

    std::unique_ptr<LauncherWindow> start(const std::string& log_name) {
        auto window = std::make_unique<LauncherWindow>(
            display, exe, std::vector<std::string>{"--server", server->base_url(), "--game-dir", "game"},
            temp / log_name);
        window->window_id();
        return window;
    }

    void shot(LauncherWindow& window, const std::string& name) {
        window.wait_until_idle(500ms, 20s);
        window.screenshot(testsupport::screenshot_dir() / ("journey-" + name + ".png"));
    }

    fs::path game() const { return temp / "launcher" / "game"; }
    fs::path config_file() const { return temp / "launcher" / "veyl-launcher.toml"; }

    TempDir temp;
    XDisplay display;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    fs::path exe;
};

}  // namespace

TEST_F(Journey, RegisterInstallPlayRepairPauseSettingsCreditsSignOutAndRestart) {
    auto window = start("launcher-1.log");
    auto& w = *window;
    ASSERT_TRUE(w.wait_for_text("header.status_text", "ONLINE  •  0 online  •  journey-1")) << w.log_text();
    ASSERT_TRUE(w.wait_for_text("dock.status_line", "Game files not installed yet"));
    EXPECT_EQ(w.log().texts["dock.play"], "SIGN IN");
    shot(w, "01-start");

    // Register a new account.
    w.click("account.mode_register");
    w.click("account.username");
    w.type(username);
    w.key("Tab");
    w.type(password);
    w.click("account.submit");
    ASSERT_TRUE(w.wait_for_text("account.notice", "Account created! Signed in as journey_player."))
        << w.log_text();
    EXPECT_EQ(w.log().texts["account.name"], username);
    auto api = core::ApiClient::create(server->base_url());
    ASSERT_TRUE(core::sign_in(api, username, password)) << "the server does not know the new account";
    core::LauncherConfig saved = core::load_config(config_file());
    EXPECT_EQ(saved.saved_username, username);
    EXPECT_TRUE(saved.saved_token);
    const std::string first_token = saved.saved_token.value_or("");
    shot(w, "02-registered");

    // Check Updates asks the server again.
    w.click("header.check_updates");
    ASSERT_TRUE(w.wait_for_text("header.check_updates", "Check Updates"));

    // PLAY installs everything, then starts the client with a fresh session.
    ASSERT_TRUE(w.wait_for_text("dock.play", "INSTALL & PLAY"));
    w.click("dock.play");
    ASSERT_TRUE(w.wait_for_text("dock.result_line", "Game running (PID ", 60s)) << w.log_text();
    EXPECT_EQ(w.log().texts["dock.status_line"], "Game files verified and up to date.");
    auto record = wait_for_client_record(game(), 30s);
    ASSERT_TRUE(record && record->is_object()) << "the sample client did not record its start";
    std::vector<std::string> args;
    for (const auto& a : (*record)["args"])
        args.push_back(a.get<std::string>());
    ASSERT_EQ(args.size(), 25u);
    // The session's secrets are random; everything else is fixed by the server and the settings.
    std::vector<std::string> expected{"-ip",
                                      "127.0.0.1:7101",
                                      "-vtca",
                                      "127.0.0.1",
                                      "-vtcp",
                                      "7102",
                                      "-rootkey",
                                      args[7],
                                      "-uid",
                                      args[9],
                                      "-accid",
                                      args[11],
                                      "-sid",
                                      args[13],
                                      "-w",
                                      "1280",
                                      "-h",
                                      "720",
                                      "-language",
                                      "en",
                                      "-serverlanguage",
                                      "en",
                                      "-instanceid",
                                      "quorvale-journey",
                                      "-standalone"};
    EXPECT_EQ(args, expected);
    EXPECT_FALSE(args[7].empty());
    EXPECT_FALSE(args[13].empty());
    auto installed = digests_below(game());
    auto source = digests_below(settings.game_dir);
    for (const auto& [path, digest] : source)
        EXPECT_EQ(installed[path], digest) << path;
    EXPECT_EQ(read_file(game() / ".veyl_version"), game_version);
    w.click("header.check_updates");
    EXPECT_TRUE(w.wait_for_text("header.status_text", "ONLINE  •  1 online"));
    shot(w, "03-playing");

    // Damage one file; Repair Files brings exactly that one back.
    std::string victim;
    for (const auto& [path, digest] : source)
        if (path != "tho_client.exe" && victim.empty())
            victim = path;
    write_file(game() / victim, "damaged");
    w.click("dock.repair");
    ASSERT_TRUE(w.wait_for_text("dock.result_line", "Ready — ", 60s)) << w.log_text();
    EXPECT_TRUE(starts_with(w.log().texts["dock.result_line"],
                            "Ready — " + std::to_string(source.size()) + " files verified (1 updated, "))
        << w.log().texts["dock.result_line"];
    EXPECT_EQ(core::sha256_file_hex(game() / victim).value(), source[victim]);
    shot(w, "04-repaired");

    // A large new file on the server; the next run is paused by the player.
    { std::ofstream big(settings.game_dir / "data" / "big.pak", std::ios::binary); }
    fs::resize_file(settings.game_dir / "data" / "big.pak", 1536ull << 20);  // sparse: costs no disk
    w.click("dock.repair");
    ASSERT_TRUE(w.wait_for_text("dock.status_line", "Downloading ", 60s)) << w.log_text();
    w.click("dock.repair");  // now "Cancel"
    ASSERT_TRUE(w.wait_for_text("dock.status_line", "Download paused by user.", 60s)) << w.log_text();
    EXPECT_EQ(w.log().texts["dock.result_line"], "Update paused: operation cancelled");
    EXPECT_FALSE(fs::exists(game() / "data" / "big.pak"));
    shot(w, "05-paused");
    fs::remove(settings.game_dir / "data" / "big.pak");

    // Settings: language and a display tweak, saved to both files.
    w.click("tab.SETTINGS");
    w.click("settings.language");
    ASSERT_TRUE(w.wait_for_item("settings.language.de"));
    shot(w, "06-language-list");
    w.click("settings.language.de");
    ASSERT_TRUE(w.wait_for_text("settings.language", "Deutsch"));
    w.click("settings.download_limit");
    ASSERT_TRUE(w.wait_for_item("settings.download_limit.5120"));
    w.click("settings.download_limit.5120");
    ASSERT_TRUE(w.wait_for_text("settings.download_limit", "5 MB/s"));
    w.click("settings.tweak.prozent_eine_stelle");  // "Show 1 decimal on percentages"
    w.click("settings.save");
    ASSERT_TRUE(w.wait_for_text("settings.message", "Settings saved."));
    EXPECT_EQ(core::load_config(config_file()).language, "de");
    EXPECT_EQ(core::load_config(config_file()).download_limit_kib_per_sec, 5120u);
    std::string patches = read_file(game() / "patches.ini");
    EXPECT_NE(patches.find("prozent_eine_stelle=0\r\n"), std::string::npos) << patches;
    EXPECT_NE(patches.find("prozent_liste_eine_stelle=0\r\n"), std::string::npos) << patches;
    shot(w, "07-settings-saved");

    w.click("tab.CREDITS");
    ASSERT_TRUE(w.wait_for_item("card.credits"));
    shot(w, "08-credits");

    // Sign out: the form comes back with the name kept; the token leaves the file.
    w.click("tab.PLAY");
    w.click("account.sign_out");
    ASSERT_TRUE(w.wait_for_item("account.username"));
    saved = core::load_config(config_file());
    EXPECT_EQ(saved.saved_username, username);
    EXPECT_FALSE(saved.saved_token);
    shot(w, "09-signed-out");

    // Sign in again with Enter in the password field ("Stay signed in" is ticked).
    // The form is still in registration mode from the start.
    w.click("account.mode_sign_in");
    w.click("account.password");
    w.type(password);
    w.key("Return");
    ASSERT_TRUE(w.wait_for_text("account.name", username)) << w.log_text();
    EXPECT_FALSE(w.log().texts.count("account.notice")) << "a plain sign-in shows no notice";
    ASSERT_EQ(w.close(), 0);

    // After a restart the stored sign-in is found again.
    auto again = start("launcher-2.log");
    ASSERT_TRUE(again->wait_for_text("account.name", username)) << again->log_text();
    ASSERT_TRUE(again->wait_for_text("dock.play", "PLAY"));
    shot(*again, "10-restarted");
    again->click("tab.SETTINGS");
    EXPECT_TRUE(again->wait_for_text("settings.download_limit", "5 MB/s"));
    EXPECT_EQ(again->close(), 0);

    // The log file beside the settings tells the whole journey without a secret
    // (the run logs at debug level, so the HTTP diagnostics are in it too).
    const std::string log = read_file(temp / "launcher" / "veyl-launcher.log");
    for (const char* expected :
         {"] Quorvale Launcher v0.2.0 starting on ", "] registered and signed in as journey_player",
          "] sync done: ", "] game start: Game running (PID ", "] sync cancelled while downloading after ",
          "] settings saved to ", "] signed out", "] launcher ends with status 0"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    const std::string second_token = core::load_config(config_file()).saved_token.value_or("");
    ASSERT_FALSE(first_token.empty());
    ASSERT_FALSE(second_token.empty());
    const std::vector<std::pair<std::string, std::string>> secrets{{"password", password},
                                                                   {"first token", first_token},
                                                                   {"second token", second_token},
                                                                   {"rootkey", args[7]},
                                                                   {"sid", args[13]}};
    for (const auto& text : {log, read_file(temp / "launcher-1.log"), read_file(temp / "launcher-2.log")})
        for (const auto& [what, value] : secrets)
            EXPECT_EQ(text.find(value), std::string::npos) << "the " << what << " is in a log";
}

// A player who starts the launcher during an outage sees it come back without
// pressing anything: the server is down at the start and up 10 s later.
TEST_F(Journey, ServerDownAtTheStartComesBackWithoutAClick) {
    const std::string url = server->base_url();
    settings.port = server->port();
    server.reset();
    LauncherWindow w(display, exe, {"--server", url, "--game-dir", "game"}, temp / "launcher-outage.log");
    w.window_id();
    ASSERT_TRUE(w.wait_for_item("banner.status_error")) << w.log_text();
    EXPECT_EQ(w.log().texts["header.status_text"], "OFFLINE");
    shot(w, "outage-1-down");

    std::this_thread::sleep_for(10s);
    auto started = refserver::RefServer::start(settings);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // Retries at 5 s and 15 s after the start: the second finds the server.
    ASSERT_TRUE(w.wait_for_text("header.status_text", "ONLINE  •  0 online  •  journey-1", 60s))
        << w.log_text();
    EXPECT_TRUE(w.wait_for_item("banner.status_error", false, 10s)) << "the banner clears by itself";
    shot(w, "outage-2-back");
}
