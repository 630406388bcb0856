// The Windows executable's window under Wine on a virtual X display, against
// the reference server: every tab is drawn and photographed, a player signs
// up and a repair run brings the game folder in step. Runs when
// QV_WINDOWS_LAUNCHER names the .exe and WINEPREFIX a prepared Wine prefix
// (scripts/test-windows.sh sets both); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/platform/sha256.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/folder_digests.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::digests_below;
using testsupport::LauncherWindow;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::XDisplay;

// Runs the copied launcher .exe under Wine on a fresh X display against a reference server whose
// game folder, news file and version "wine-1" are written into a temporary directory. Each step
// waits for a named item's text or presence before acting, and each screenshot first waits for the
// window to go idle. Tab switches are confirmed by the settings save button appearing and then
// vanishing. After signing up, a repair run must leave every file of the server's game folder
// matching by digest under launcher/game, write the version marker, and let the window close with
// exit code 0.
TEST(WineWindow, TabsSignUpAndARepairRun) {
    const char* exe_source = std::getenv("QV_WINDOWS_LAUNCHER");
    const char* prefix = std::getenv("WINEPREFIX");
    if (!exe_source || !prefix)
        GTEST_SKIP() << "QV_WINDOWS_LAUNCHER and WINEPREFIX are not set (scripts/test-windows.sh sets them)";
    if (auto why = testsupport::x_session_unavailable())
        GTEST_SKIP() << *why;

    TempDir temp;
    auto sample = refserver::write_sample_game(temp / "server-game", 1u << 20, QV_SAMPLE_CLIENT_EXE);
    ASSERT_TRUE(sample) << sample.error();
    write_file(temp / "news.json",
               R"({"credits":"wine","items":[{"id":"1","date":"2026-12-01","title":"Welcome",)"
               R"("category":"news","body":"Drawn by Wine."}]})");
    auto settings =
        refserver_test::local_settings(temp / "server-data" / "accounts.sqlite3", temp / "server-game");
    settings.news_file = temp / "news.json";
    settings.game_version = "wine-1";
    settings.instance_id = "quorvale-wine";
    auto server = refserver::RefServer::start(settings);
    ASSERT_TRUE(server) << server.error();

    fs::create_directories(temp / "launcher");
    const fs::path exe = temp / "launcher" / "Quorvale-Launcher.exe";
    fs::copy_file(exe_source, exe);
    XDisplay display;
    testsupport::LaunchCommand wine;
    wine.prefix = {"wine"};
    wine.env = {{"WINEPREFIX", prefix}, {"WINEDEBUG", "-all"}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    wine.window_class.clear();  // Wine names the X class after the .exe
    LauncherWindow w(display, exe, {"--server", (*server)->base_url(), "--game-dir", "game"},
                     temp / "launcher.log", wine);
    w.window_id(60s);
    auto shot = [&](const std::string& name) {
        w.wait_until_idle(500ms, 30s);
        w.screenshot(testsupport::screenshot_dir() / ("wine-" + name + ".png"));
    };

    ASSERT_TRUE(w.wait_for_text("header.status_text", "ONLINE  •  0 online  •  wine-1", 60s)) << w.log_text();
    ASSERT_TRUE(w.wait_for_text("dock.status_line", "Game files not installed yet", 30s));
    shot("play");
    w.click("tab.SETTINGS");
    ASSERT_TRUE(w.wait_for_item("settings.save"));
    shot("settings");
    w.click("tab.CREDITS");
    ASSERT_TRUE(w.wait_for_item("settings.save", false));
    shot("credits");
    w.click("tab.PLAY");
    ASSERT_TRUE(w.wait_for_item("account.submit"));

    w.click("account.mode_register");
    w.click("account.username");
    w.type("wine_player");
    w.key("Tab");
    w.type("secret-pass");
    w.click("account.submit");
    ASSERT_TRUE(w.wait_for_text("account.notice", "Account created! Signed in as wine_player.", 60s))
        << w.log_text();
    ASSERT_TRUE(w.wait_for_text("dock.play", "INSTALL & PLAY", 30s));

    w.click("dock.repair");  // Repair Files: a whole synchronisation without starting the game
    ASSERT_TRUE(w.wait_for_text("dock.result_line", "Ready — ", 120s)) << w.log_text();
    shot("synchronised");
    const fs::path game = temp / "launcher" / "game";
    auto installed = digests_below(game);
    for (const auto& [path, digest] : digests_below(settings.game_dir))
        EXPECT_EQ(installed[path], digest) << path;
    EXPECT_EQ(read_file(game / ".veyl_version"), "wine-1");
    EXPECT_EQ(w.log().texts["dock.play"], "PLAY");

    EXPECT_EQ(w.close(60s), 0);
}
