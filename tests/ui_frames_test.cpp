// Whole frames of the window drawn headless with the real fonts and style:
// every tab in the states the panels know, at the smallest, the initial and a
// large window size. The toolkit aborts on a misuse (unbalanced stacks, bad
// IDs), so a frame that completes is one the real window can draw; the named
// item rectangles then show where everything went.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <imgui_internal.h>
#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/settings/launcher_folders.hpp"

#include "support/eventually.hpp"
#include "support/fake_window.hpp"
#include "support/headless_ui.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "ui/app.hpp"
#include "ui/layout/geometry.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HeadlessUi;
using testsupport::TempDir;
using ui::layout::Rect;

namespace {

struct Size {
    float w, h;
};
// Width and height pairs used by every multi-size test; the first is the smallest size the checks
// expect the layout to hold at.
constexpr Size sizes[] = {{920, 600}, {1080, 680}, {1920, 1080}};

// Builds a LauncherApp on a temporary base folder with a fake window, a frozen clock and a
// recording folder opener, then waits out the refresh started at creation, so each test begins
// signed out, idle and without a status error.
struct Fixture {
    // The base folder also holds the config file, so tests tell whether something was saved by
    // checking for files under it.
    TempDir base;
    std::shared_ptr<testsupport::FakeWindow> window = std::make_shared<testsupport::FakeWindow>();
    std::unique_ptr<ui::LauncherApp> app;
    // Every folder the app asked to open, in order, including requests that then failed.
    std::vector<fs::path> opened_folders;  // no file manager starts in these tests
    // Read at call time, so a test can switch the opener to failing between two clicks.
    bool opening_fails = false;

    Fixture() {
        ui::AppStartup startup;
        // Nothing answers at this URL, so the creation refresh fails quickly instead of waiting on
        // a real server.
        startup.config.server_url = testsupport::unused_local_url();
        startup.config.game_dir = "game";
        // Tests check whether this file exists to tell a change in memory from a saved one.
        startup.config_path = base / "veyl-launcher.toml";
        startup.base_dir = base.path();
        ui::AppEnvironment env;
        // Held still: no reconnect starts by itself in the middle of a test's frames.
        env.clock = [t = std::chrono::steady_clock::now()] { return t; };
        // No test needs the executable's path, so the lookup always fails with an io error.
        env.executable_path = [] {
            return core::Result<fs::path>(tl::unexpected(core::LauncherError::io("not needed")));
        };
        // Records the folder before deciding the outcome, so a failed open is counted in
        // opened_folders too.
        env.open_folder = [this](const fs::path& folder) -> core::Result<void> {
            opened_folders.push_back(folder);
            if (opening_fails)
                return tl::unexpected(core::LauncherError::io("xdg-open was not found"));
            return {};
        };
        app = std::make_unique<ui::LauncherApp>(std::move(startup), window, env);
        app->images = HeadlessUi::images();
        // The refresh started at creation fails at once against the closed port.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // update() applies each message that arrives; refresh_busy turns false once the failed
        // refresh is applied. The 20 s deadline stops the loop if no message comes.
        while (app->refresh_busy && app->wait_for_message(deadline))
            app->update();
        // Drops the connection error the failed refresh left, so no status banner appears unless a
        // test sets one.
        app->status_error.reset();
    }
};

// A fully filled online status for the tests that need a known server in the account card and
// server box.
core::ServerStatus a_status() {
    core::ServerStatus s;
    s.status = "online";
    s.version = "1.0.3";
    s.players_online = 17;
    s.game_host = "game.quorvale.test";
    s.game_port = 7001;
    s.chat_host = "chat.quorvale.test";
    s.chat_port = 7002;
    s.instance_id = "eu-west-1";
    return s;
}

// Makes count items with ids "0", "1", ..., dates whose day cycles 1 to 9 (item 10 gets day 2), a
// numbered title, a fourth field alternating two non-ASCII strings, and a body long enough to
// wrap.
std::vector<core::NewsItem> some_news(int count) {
    std::vector<core::NewsItem> news;
    for (int i = 0; i < count; ++i)
        news.push_back(
            {std::to_string(i), "2026-12-0" + std::to_string(i % 9 + 1),
             "Winter festival in the Ashen Vale, part " + std::to_string(i), i % 2 ? "straße" : "новости",
             "Snow has reached the northern passes. Traders gather at the old bridge, and the ferryman "
             "asks a silver coin for the crossing. Bring warm clothes."});
    return news;
}

// Throws instead of returning a default, so a missing item ends the test with its name in the
// failure rather than checking against a zero rectangle.
const Rect& item(const ui::theme::ItemLog& items, const std::string& name) {
    auto it = items.items().find(name);
    if (it == items.items().end())
        throw std::runtime_error("item " + name + " was not drawn");
    return it->second;
}

// slack tolerates sub-pixel rounding: with the default 0.5, an inner edge half a pixel past the
// outer one still counts as inside.
bool inside(const Rect& inner, const Rect& outer, float slack = 0.5f) {
    return inner.x >= outer.x - slack && inner.y >= outer.y - slack &&
           inner.right() <= outer.right() + slack && inner.bottom() <= outer.bottom() + slack;
}

// Uses strict comparisons, so two rectangles that only share an edge do not overlap; cards laid
// out edge to edge pass.
bool overlap(const Rect& a, const Rect& b) {
    return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

// Every drawn card keeps clear of the others, and every item named after a
// card lies inside it.
void check_frame(const HeadlessUi& ui, const std::string& context) {
    SCOPED_TRACE(context);
    const auto& items = ui.items().items();
    // misses() counts requests for font sizes that were not baked; any miss means a panel drew
    // with an unplanned size.
    EXPECT_EQ(ui.theme().fonts.misses(), 0) << "a panel asked for a font size that was not baked";
    std::vector<std::pair<std::string, Rect>> cards;
    // Cards are items named "card.*" or "banner.*"; names containing "_button" are left out
    // because those buttons sit inside their banners and would always count as overlapping them.
    for (const auto& [name, r] : items)
        if (name.rfind("card.", 0) == 0 || name.rfind("banner.", 0) == 0)
            if (name.find("_button") == std::string::npos)
                cards.emplace_back(name, r);
    // Compares each pair once, i < j, so every overlap is reported a single time.
    for (std::size_t i = 0; i < cards.size(); ++i)
        for (std::size_t j = i + 1; j < cards.size(); ++j)
            EXPECT_FALSE(overlap(cards[i].second, cards[j].second))
                << cards[i].first << " overlaps " << cards[j].first;
    // Each item whose name starts with the prefix must lie inside the named owner. A prefix with
    // no drawn items checks nothing, so a card may be missing as long as its items are missing
    // too.
    const std::pair<const char*, const char*> owners[] = {
        {"account.", "card.account"},
        {"news.", "card.news"},
        {"settings.game_dir", "card.settings"},
        {"settings.language", "card.settings"},
        {"settings.resolution", "card.settings"},
        {"settings.windowed", "card.settings"},
        {"settings.download_limit", "card.settings"},
        {"settings.tweak", "card.tweaks"},
        {"settings.save", "card.tweaks"},
        {"settings.message", "card.tweaks"},
        {"banner.update_button", "banner.update"},
        {"banner.folder_notice_button", "banner.folder_notice"},
    };
    for (const auto& [prefix, card] : owners) {
        auto owner = items.find(card);
        for (const auto& [name, r] : items) {
            // rfind(prefix, 0) is a starts-with test; "settings.tweak" therefore also covers each
            // "settings.tweak.<name>" checkbox.
            if (name.rfind(prefix, 0) != 0)
                continue;
            // An ASSERT here leaves only check_frame, not the calling test, so the caller's later
            // checks still run.
            ASSERT_NE(owner, items.end()) << name << " drawn without " << card;
            EXPECT_TRUE(inside(r, owner->second)) << name << " leaves " << card;
        }
    }
    // Header items stay in the header, dock items in the dock.
    for (const auto& [name, r] : items) {
        if (name.rfind("header.", 0) == 0 || name.rfind("tab.", 0) == 0) {
            // The header band is 72 logical pixels tall, scaled by the theme: px(72) is 144 at
            // scale 2.
            EXPECT_TRUE(r.y >= 0 && r.bottom() <= ui.theme().px(72) + 0.5f) << name;
        }
    }
}

}  // namespace

// For every tab and size, checks the general frame rules and then fixed logical measurements at
// scale 1, with tab positions taken from the layout code itself.
TEST(UiFrames, EveryTabAtEverySizeWithTheGeometrysTabButtons) {
    Fixture f;
    HeadlessUi ui;
    f.app->server_status = a_status();
    f.app->news = some_news(3);
    // Tab is the outer loop and one app and HeadlessUi are reused, so each frame follows the
    // previous one as in a running window that is resized and switched.
    for (auto tab : {core::Tab::Play, core::Tab::Settings, core::Tab::Credits}) {
        for (Size size : sizes) {
            f.app->current_tab = tab;
            const auto& items = ui.draw(*f.app, size.w, size.h);
            // The context names the tab by its enum number and the window width.
            std::string context = std::to_string(int(tab)) + " at " + std::to_string(int(size.w));
            check_frame(ui, context);
            SCOPED_TRACE(context);
            // The tab buttons are where the header geometry puts them.
            auto logo = f.app->images[ui::ImageId::logo];
            Rect first = item(items, "tab.PLAY");
            // header_geometry gets the window width, the logo's size and the three measured tab
            // widths; the drawn tabs must sit where it places them, so the panels and the layout
            // code cannot drift apart.
            auto g = ui::layout::header_geometry(
                size.w, {float(logo.width), float(logo.height)},
                {first.w, item(items, "tab.SETTINGS").w, item(items, "tab.CREDITS").w});
            for (auto [name, index] : {std::pair{"tab.PLAY", 0}, {"tab.SETTINGS", 1}, {"tab.CREDITS", 2}}) {
                Rect r = item(items, name);
                EXPECT_NEAR(r.x, g.tabs[index].x, 0.5f) << name;
                EXPECT_NEAR(r.y, g.tabs[index].y, 0.5f) << name;
                // Tab buttons are at least 97.5 wide and 34 high at scale 1, whatever their
                // label's width.
                EXPECT_GE(r.w, 97.5f) << name;
                EXPECT_NEAR(r.h, 34, 0.5f) << name;
            }
            // The version line is whole and at the right edge of the footer.
            Rect version = item(items, "footer.version");
            // The version text ends 18 pixels before the window's right edge, and the disclaimer
            // ends before the version starts, so the two never meet.
            EXPECT_NEAR(version.right(), size.w - 18, 1.0f);
            EXPECT_LT(item(items, "footer.disclaimer").right(), version.x);
            Rect content = item(items, "central.content");
            if (tab == core::Tab::Play) {
                // On PLAY the account card is 344 wide and the news card starts 366 from the
                // content's left, leaving 22 between them, and ends 2 short of the content's
                // right.
                EXPECT_NEAR(item(items, "card.account").w, 344, 0.5f);
                Rect news = item(items, "card.news");
                EXPECT_NEAR(news.x, content.x + 366, 0.5f);
                EXPECT_NEAR(news.right(), content.right() - 2, 0.5f);  // its content is the column minus 34
                Rect play = item(items, "dock.play");
                // The PLAY button is 212 by 64 with its right edge 22 pixels from the window's
                // right edge.
                EXPECT_NEAR(play.w, 212, 0.5f);
                EXPECT_NEAR(play.h, 64, 0.5f);
                EXPECT_NEAR(play.right(), size.w - 22, 0.5f);
            } else if (tab == core::Tab::Settings) {
                // Both settings cards are capped at 680 wide and shrink with the content when it
                // is narrower.
                EXPECT_NEAR(item(items, "card.settings").w, std::min(content.w, 680.0f), 0.5f);
                EXPECT_NEAR(item(items, "card.tweaks").w, std::min(content.w, 680.0f), 0.5f);
                EXPECT_EQ(items.items().count("dock.play"), 0u) << "the dock belongs to the PLAY tab";
            } else {
                EXPECT_NEAR(item(items, "card.credits").w, content.w, 0.5f);
                EXPECT_NEAR(item(items, "card.launcher_status").w, content.w, 0.5f);
            }
        }
    }
}

// Runs each Play-tab state at every size on a fresh Fixture, so no state leaks into the next;
// states with their own check add it after the general frame rules.
TEST(UiFrames, PlayTabInEveryPanelState) {
    HeadlessUi ui;
    // 400 characters with no space give the banners text that cannot be broken at a word.
    std::string long_error(400, 'x');
    std::string words;
    // "refused " is 8 characters, so 625 repetitions give exactly 5000.
    while (words.size() < 5000)
        words += "refused ";
    // A multi-line HTML error page with CRLF line breaks; its state's check expects the banner to
    // show a single line of it.
    const std::string html_page =
        "server error (502): <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
        "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    struct State {
        const char* name;
        std::function<void(ui::LauncherApp&)> set;
        // Defaults to an empty function; the loop tests it before calling.
        std::function<void(const ui::theme::ItemLog&, const ui::theme::Theme&, Size)> check = {};
    } states[] = {
        {"signed out, no news, offline", [](ui::LauncherApp&) {}},
        {"form with a rule message in registration mode",
         [](ui::LauncherApp& a) {
             a.register_mode = true;
             a.account_message = "Username must be 3–32 characters long.";
         }},
        {"signing in", [](ui::LauncherApp& a) { a.auth_busy = true; }},
        {"signed in after registration, server known",
         [](ui::LauncherApp& a) {
             // The name is 31 characters, one below the 32-character maximum in the rule message
             // above.
             a.account = core::AccountInfo{123456789, "Thorwald_the_Unyielding_of_Ash1", 0, false};
             a.account_notice = "Account created! Signed in as Thorwald_the_Unyielding_of_Ash1.";
             a.server_status = a_status();
         }},
        {"signed in, status failed",
         [&](ui::LauncherApp& a) {
             a.account = core::AccountInfo{7, "bob", 0, false};
             a.status_error = "network error: " + long_error;
         }},
        {"thirty news items",
         [](ui::LauncherApp& a) {
             a.server_status = a_status();
             a.news = some_news(30);
         }},
        {"update offered with a digest",
         [](ui::LauncherApp& a) {
             // The digest field is set here and std::nullopt in the next state, so both banner
             // forms are drawn.
             a.launcher_update = core::LauncherUpdateInfo{"u", "abc", "def", true};
         }},
        {"update offered without a digest",
         [](ui::LauncherApp& a) {
             a.launcher_update = core::LauncherUpdateInfo{"u", std::nullopt, "def", true};
         }},
        {"self-update failed",
         [&](ui::LauncherApp& a) {
             a.launcher_update = core::LauncherUpdateInfo{"u", "abc", "def", true};
             a.self_update_error = "verification failed for Quorvale-Launcher.exe: " + long_error;
         }},
        {"a folder notice with a long path above the self-update error",
         [&](ui::LauncherApp& a) {
             a.folders.launcher_dir_writable = false;
             // The 220 'n' characters make a path segment no line can hold without a break inside
             // it.
             a.folder_notice =
                 "The launcher's folder cannot be written, so its settings and log are kept in "
                 "C:\\Users\\" +
                 std::string(220, 'n') +
                 "\\AppData\\Local\\Quorvale Launcher. Move the launcher to a folder of your "
                 "own (for example Documents) to receive updates.\n\nThe game folder is inside "
                 "OneDrive. Choose a game folder outside OneDrive in SETTINGS.";
             a.launcher_update = core::LauncherUpdateInfo{"u", "abc", "def", true};
             // The folder notice must stay above this self-update error, as the state's check
             // verifies.
             a.self_update_error = core::unwritable_launcher_folder_text;
         },
         [](const ui::theme::ItemLog& items, const ui::theme::Theme&, Size) {
             const Rect notice = item(items, "banner.folder_notice");
             // A path too long for one line must not push the notice past the content's right
             // edge.
             EXPECT_LE(notice.right(), item(items, "central.content").right() + 0.5f)
                 << "a long path widened the notice";
             // Vertical order: folder notice, then self-update error, then the account card.
             EXPECT_LT(notice.bottom(), item(items, "banner.self_update_error").y);
             EXPECT_LT(item(items, "banner.self_update_error").bottom(), item(items, "card.account").y);
         }},
        {"self-update running",
         [](ui::LauncherApp& a) {
             a.self_update_busy = true;
             // 9 << 20 is 9 MiB and 3 << 20 is 3 MiB, a bar one third full.
             a.update_progress->total_bytes = 9 << 20;
             a.update_progress->downloaded_bytes = 3 << 20;
         }},
        {"downloading a long path with a result line",
         [](ui::LauncherApp& a) {
             a.sync_busy = true;
             a.sync_progress->phase = core::SyncPhase::Downloading;
             a.sync_progress->files_to_download = 9;
             // 90 MiB to download with 30 MiB done, again one third.
             a.sync_progress->bytes_to_download = 90 << 20;
             a.sync_progress->bytes_downloaded = 30 << 20;
             // A 300-character directory name before the file name must be shortened to fit the
             // progress area.
             a.sync_progress->set_current_file(std::string(300, 'd') + "/file.pak");
             a.play_status = "Update paused: " + std::string(300, 'e');
         }},
        {"failed run", [](ui::LauncherApp& a) { a.sync_progress->phase = core::SyncPhase::Failed; }},
        {"status answered with a multi-line HTML page",
         [&](ui::LauncherApp& a) {
             a.status_error = html_page;
             a.status_failure = ui::StatusFailure::ErrorAnswer;
         },
         [](const ui::theme::ItemLog& items, const ui::theme::Theme& theme, Size) {
             // One line of text at size 12 and the banner's margins, not a page of markup.
             EXPECT_LT(item(items, "banner.status_error").h, theme.px(12 * 2 + 14 + 6));
         }},
        {"server in maintenance",
         [](ui::LauncherApp& a) {
             a.server_status = a_status();
             a.server_status->status = "maintenance";
         }},
        {"a sign-in error of 5,000 characters", [&](ui::LauncherApp& a) { a.account_message = words; },
         [](const ui::theme::ItemLog& items, const ui::theme::Theme& theme, Size size) {
             // px(64) at scale 1: the message is capped in lines, so 5000 characters stay below
             // five 12-pixel lines plus 4.
             EXPECT_LT(item(items, "account.message").h, theme.px(12 * 5 + 4));
             // The bottom 120 logical pixels of the window belong to the dock, and the submit
             // button must end above them.
             EXPECT_LT(item(items, "account.submit").bottom(), theme.px(size.h - 120))
                 << "the SIGN IN button stays above the dock";
         }},
        {"news in other scripts, one without a date",
         [](ui::LauncherApp& a) {
             a.server_status = a_status();
             a.news = some_news(3);
             // Clearing the date makes one item dateless, so the news row must draw without it.
             a.news[0].date.clear();
             // Mixes CJK, Arabic, Hebrew and an emoji; the frame must still complete and pass the
             // layout checks.
             a.news[1].title = "冬祭り • عيد الشتاء • חג החורף 🎄";
         }},
    };
    for (const auto& state : states) {
        for (Size size : sizes) {
            // Each state starts from the same signed-out, idle record.
            Fixture f;
            auto& app = *f.app;
            app.current_tab = core::Tab::Play;
            // The state is applied before the first frame of this fixture, so that frame already
            // draws it.
            state.set(app);
            ui.draw(app, size.w, size.h);
            std::string context = std::string(state.name) + " at " + std::to_string(int(size.w));
            check_frame(ui, context);
            if (state.check) {
                SCOPED_TRACE(context);
                state.check(ui.items(), ui.theme(), size);
            }
        }
    }
}

// A window moved to a monitor of another scale draws, once the fonts are
// baked again, the frame a window started there draws.
TEST(UiFrames, AnotherContentScaleLaysOutAsAStartAtThatScale) {
    // Draws one HeadlessUi at 1080×680, rescales it and draws at the scaled size, then compares
    // each item with a HeadlessUi created at that scale.
    Fixture f;
    f.app->server_status = a_status();
    f.app->news = some_news(3);
    HeadlessUi moved;
    moved.draw(*f.app, 1080, 680);
    // Going to 2 and then to 1.5 also covers a change downward, not only up from 1.
    for (float scale : {2.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        // rescale bakes the fonts again, so regular(12) must then report a size of 12 * scale.
        moved.rescale(scale);
        const auto& after = moved.draw(*f.app, 1080 * scale, 680 * scale);
        check_frame(moved, "after the change");
        EXPECT_FLOAT_EQ(moved.theme().fonts.regular(12)->FontSize, 12 * scale);
        EXPECT_NEAR(item(after, "tab.PLAY").h, 34 * scale, 0.5f);
        HeadlessUi started(scale);
        const auto& fresh = started.draw(*f.app, 1080 * scale, 680 * scale);
        // Same number of items, and each one within half a pixel on every edge; item() throws if a
        // fresh item is missing after the change.
        ASSERT_EQ(after.items().size(), fresh.items().size());
        for (const auto& [name, r] : fresh.items()) {
            const Rect& m = item(after, name);
            EXPECT_TRUE(std::fabs(m.x - r.x) < 0.5f && std::fabs(m.y - r.y) < 0.5f &&
                        std::fabs(m.w - r.w) < 0.5f && std::fabs(m.h - r.h) < 0.5f)
                << name;
        }
    }
}

TEST(UiLooks, BordersAreBronzeUnderThePointerAndGoldWhilePressed) {
    using namespace ui::theme::palette;
    // The cases show pressed taking precedence over hover, hover turning umber into bronze, a
    // bronze border staying bronze on hover, and an idle border keeping its resting colour.
    struct Case {
        ui::theme::Rgba resting;
        bool hovered, pressed;
        ui::theme::Rgba expected;
    } cases[] = {
        {umber, false, false, umber},  {umber, true, false, bronze}, {umber, true, true, gold},
        {bronze, true, false, bronze}, {bronze, false, true, gold},  {border_dark, false, false, border_dark},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::panels::border_for_state(c.resting, c.hovered, c.pressed), c.expected);
}

// first_wrapped_lines(font, text, width, 4) must return at most four lines joined by '\n', each no
// wider than width, and end with "…" only when it dropped text.
TEST(UiText, FirstWrappedLinesKeepsTheLimitAndCutsTheLastLine) {
    HeadlessUi ui;
    ImFont* font = ui.theme().fonts.regular(12);
    const float width = 200;
    std::string words;
    // Appends "word0 ", "word1 ", ... until the text holds at least 5000 bytes.
    for (int i = 0; words.size() < 5000; ++i)
        words += "word" + std::to_string(i) + " ";
    struct Case {
        const char* name;
        std::string text;
        int lines;
        bool cut;
    } cases[] = {
        {"short text as it is", "Wrong username or password.", 1, false},
        {"long text at four lines", words, 4, true},
        {"one long word broken inside", std::string(5000, 'x'), 4, true},
        {"line breaks collapsed", "a\n\nb\r\nc", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shown = ui::panels::first_wrapped_lines(font, c.text, width, 4);
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Splits on '\n'; text without a newline, including an empty string, yields one line.
        for (std::size_t nl; (nl = shown.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(shown.substr(start, nl - start));
        lines.push_back(shown.substr(start));
        EXPECT_EQ(static_cast<int>(lines.size()), c.lines);
        for (const auto& line : lines)
            EXPECT_LE(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, line.c_str()).x, width) << line;
        // "…" takes three bytes in UTF-8, so the last three bytes are compared with it.
        EXPECT_EQ(shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "…") == 0, c.cut) << shown;
    }
}

// Draws Settings and Credits with values no choice list holds and very long messages, then sizes
// below the minimum and zero.
TEST(UiFrames, SettingsAndCreditsStatesAndAWindowBelowTheMinimum) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    app.current_tab = core::Tab::Settings;
    // A language code that no listed choice matches; the language combo must still draw.
    app.config.language = "xx-hand-edited";
    app.config.resolution = "3440x1440";
    app.settings_message = "Could not save: io error: " + std::string(300, 'p');
    for (Size size : sizes) {
        ui.draw(app, size.w, size.h);
        check_frame(ui, "settings with a long message at " + std::to_string(int(size.w)));
    }
    // The launcher status card with a log that is not written and a folder that would not open.
    app.current_tab = core::Tab::Credits;
    // With log_file_error set, credits.open_log is still drawn in every size, as a disabled button
    // according to the folder test below.
    app.log_file_error = "io error: " + std::string(200, 'd');
    app.log_folder_message = "Could not open the folder: io error: " + std::string(200, 'm');
    for (Size size : sizes) {
        ui.draw(app, size.w, size.h);
        check_frame(ui, "credits with long log texts at " + std::to_string(int(size.w)));
        EXPECT_TRUE(ui.items().items().count("credits.open_log"));
    }
    // A window manager may ignore the size limit: the layout still draws.
    for (auto tab : {core::Tab::Play, core::Tab::Settings, core::Tab::Credits}) {
        app.current_tab = tab;
        // Below the minimum size the cards may overlap, so only the absence of a toolkit abort and
        // of font misses is checked.
        ui.draw(app, 500, 300);
        // A minimised window has no area at all.
        ui.draw(app, 0, 0);
        EXPECT_EQ(ui.theme().fonts.misses(), 0);
    }
}

// At scale 2 each logical measure doubles: 344 → 688, 212 → 424, 34 → 68, on a window of 1080×680
// doubled.
TEST(UiFrames, HighDensityScaleDoublesTheLayout) {
    Fixture f;
    HeadlessUi ui(2.0f);
    f.app->current_tab = core::Tab::Play;
    const auto& items = ui.draw(*f.app, 2160, 1360);
    check_frame(ui, "scale 2");
    EXPECT_NEAR(item(items, "card.account").w, 688, 1.0f);
    EXPECT_NEAR(item(items, "dock.play").w, 424, 1.0f);
    EXPECT_NEAR(item(items, "tab.PLAY").h, 68, 1.0f);
}

// ---- the panels' actions, through simulated clicks and keys ----------------------

TEST(UiActions, TabButtonsSwitchTabs) {
    Fixture f;
    HeadlessUi ui;
    ui.draw(*f.app, 1080, 680);
    // Each click goes through HeadlessUi and must change the tab the next frame draws.
    ui.click(*f.app, "tab.SETTINGS");
    EXPECT_EQ(f.app->current_tab, core::Tab::Settings);
    ui.click(*f.app, "tab.CREDITS");
    EXPECT_EQ(f.app->current_tab, core::Tab::Credits);
    ui.click(*f.app, "tab.PLAY");
    EXPECT_EQ(f.app->current_tab, core::Tab::Play);
}

TEST(UiActions, AccountFormModesEnterAndTab) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    ui.draw(app, 1080, 680);
    // The message is drawn once before the mode button is clicked, so the button clears a message
    // that was on screen.
    app.account_message = "Password must be at least 6 characters.";
    ui.draw(app, 1080, 680);
    ui.click(app, "account.mode_register");
    EXPECT_TRUE(app.register_mode);
    EXPECT_FALSE(app.account_message) << "a mode button clears the message";

    // Type the name, Tab to the password field, type it, Enter submits.
    ui.click(app, "account.username");
    // type() sends characters to the focused field, and Tab moves focus from the name to the
    // password field.
    ui.type(app, "ab");
    ui.press_key(app, ImGuiKey_Tab);
    ui.type(app, "secret1");
    EXPECT_EQ(app.username_input, "ab");
    EXPECT_EQ(app.password_input, "secret1");
    // "ab" is shorter than the three characters the rule message asks for, so Enter sets a rule
    // message without starting a sign-in.
    ui.press_key(app, ImGuiKey_Enter);
    // The name is too short: the rule message, no request, fields kept.
    ASSERT_TRUE(app.account_message);
    EXPECT_FALSE(app.auth_busy);
    EXPECT_EQ(app.password_input, "secret1");

    // While a sign-in runs, the submit button does nothing.
    app.account_message.reset();
    // auth_busy is set and a frame drawn first, so the click meets the button in its busy state.
    app.auth_busy = true;
    ui.draw(app, 1080, 680);
    ui.click(app, "account.submit");
    EXPECT_FALSE(app.account_message);

    app.auth_busy = false;
    ui.click(app, "account.show");
    EXPECT_TRUE(app.show_password);
    ui.click(app, "account.remember");
    // The click changes remember_login in the config held in memory; no config file appears under
    // the base folder.
    EXPECT_FALSE(app.config.remember_login);
    EXPECT_FALSE(std::filesystem::exists(f.base / "veyl-launcher.toml")) << "the box changes memory only";
}

TEST(UiActions, OkClosesTheFolderNoticeForGood) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    app.folder_notice = "The launcher runs from a temporary folder.";
    ui.draw(app, 1080, 680);
    ui.click(app, "banner.folder_notice_button");
    EXPECT_FALSE(app.folder_notice);
    // The saved value is folder_notice_key of the notice text, so the same notice stays dismissed
    // when the config is loaded again.
    EXPECT_EQ(core::load_config(app.config_path).folder_notice_seen,
              ui::folder_notice_key("The launcher runs from a temporary folder."));
    ui.draw(app, 1080, 680);
    // A count of 0 means the closed notice is no longer drawn.
    EXPECT_EQ(ui.items().items().count("banner.folder_notice"), 0u);
}

TEST(UiActions, SignOutReturnsToTheFormWithTheNameKept) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    app.account = core::AccountInfo{7, "bob", 0, false};
    app.username_input = "bob";
    app.account_notice = "Account created! Signed in as bob.";
    ui.draw(app, 1080, 680);
    // Signing out clears the account and the notice but keeps username_input, and the next frame
    // shows the form again.
    ui.click(app, "account.sign_out");
    EXPECT_FALSE(app.account);
    EXPECT_FALSE(app.account_notice);
    EXPECT_EQ(app.username_input, "bob");
    EXPECT_TRUE(ui.items().items().count("account.username"));
}

TEST(UiActions, DisabledPlayIgnoresClicksWhileRepairStartsARun) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    // A manifest that takes its time keeps the run going while Cancel is clicked.
    testsupport::TestServer server;
    // The manifest answers 500 only after 3 s, so the run is still going when Cancel is clicked.
    server.on("GET", "/api/v1/manifest.gz", testsupport::Reply{.status = 500, .delay = 3s});
    app.config.server_url = server.base_url();
    ui.draw(app, 1080, 680);
    ui.click(app, "dock.play");
    // Without an account PLAY is disabled; a click that reached start_play would set
    // account_message.
    EXPECT_FALSE(app.account_message) << "the disabled PLAY button must not call start_play";
    ui.click(app, "dock.repair");
    EXPECT_TRUE(app.sync_busy) << "Repair Files starts a run without an account";
    // Redraws so the repair button carries its Cancel state before the second click.
    ui.draw(app, 1080, 680);
    ui.click(app, "dock.repair");  // now "Cancel"
    EXPECT_TRUE(app.sync_cancel->load());
}

TEST(UiActions, CheckUpdatesClearsTheAttemptAndRefreshes) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    // A slow status keeps the refresh running through the click's frames.
    testsupport::TestServer server;
    // The status answers 500 only after 2 s, so refresh_busy is still true right after the click.
    server.on("GET", "/api/v1/status", testsupport::Reply{.status = 500, .delay = 2s});
    app.config.server_url = server.base_url();
    app.self_update_attempted = true;
    ui.draw(app, 1080, 680);
    ui.click(app, "header.check_updates");
    EXPECT_FALSE(app.self_update_attempted);
    EXPECT_TRUE(app.refresh_busy);
    // The request is recorded once the server has answered it.
    testsupport::eventually([&] { return server.count("GET", "/api/v1/status") != 0; }, 10s, 20ms);
    EXPECT_EQ(server.count("GET", "/api/v1/status"), 1u);
}

TEST(UiActions, SaveSettingsButtonWritesTheFiles) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    app.current_tab = core::Tab::Settings;
    ui.draw(app, 1080, 680);
    // Clicking the checkbox turns the playtime tweak off in memory.
    ui.click(app, "settings.tweak.spielzeit");  // "Show playtime display"
    EXPECT_FALSE(app.display_tweaks.playtime);
    ui.click(app, "settings.save");
    EXPECT_EQ(app.settings_message, "Settings saved.");
    EXPECT_TRUE(std::filesystem::exists(f.base / "veyl-launcher.toml"));
    // The game folder is "game" under the base folder, and saving writes the tweak there as
    // spielzeit=0.
    EXPECT_NE(testsupport::read_file(f.base / "game" / "patches.ini").find("spielzeit=0"), std::string::npos);
    ui.draw(app, 1080, 680);
    EXPECT_TRUE(ui.items().items().count("settings.message"));
}

TEST(UiActions, OpenLogFolderShowsTheBaseFolderOnlyWhileTheLogIsWritten) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    app.current_tab = core::Tab::Credits;
    ui.draw(app, 920, 600);
    ui.click(app, "credits.open_log");
    // The log folder is the base folder itself.
    EXPECT_EQ(f.opened_folders, std::vector<fs::path>{f.base.path()});

    f.opening_fails = true;
    ui.click(app, "credits.open_log");
    // The message is the fixed prefix plus the io error text from the opener.
    EXPECT_EQ(app.log_folder_message, "Could not open the folder: io error: xdg-open was not found");
    ui.draw(app, 920, 600);
    EXPECT_TRUE(ui.items().items().count("credits.log_message"));

    // With the log not written, open_log is disabled; opened_folders holds 2 from the success and
    // the failed attempt, and a third entry would mean the click went through.
    app.log_file_error = "io error: Is a directory";
    ui.draw(app, 920, 600);
    ui.click(app, "credits.open_log");
    EXPECT_EQ(f.opened_folders.size(), 2u) << "the disabled button opened the folder";
}

// Characters Cinzel lacks come from the default family, in every baked size of
// both families: none of the texts the window shows falls back to "?".
TEST(UiFonts, FormatCharactersTakeNoRoomAndDrawNothing) {
    HeadlessUi ui;
    struct Case {
        const char* name;
        const char* text;
        bool late;  // past the glyph tables' usual end: drawn nothing once a text brings it
    } cases[] = {
        {"zero width joiner", "a\u200Db", false},  {"variation selector 16", "a\uFE0Fb", true},
        {"byte order mark", "a\uFEFFb", true},     {"right-to-left override", "a\u202Eb", false},
        {"left-to-right mark", "a\u200Eb", false}, {"word joiner", "a\u2060b", false},
    };
    // For each regular size, every format character must measure as "ab" alone and have an
    // invisible glyph of its own; characters marked late are checked only after they were baked
    // in.
    auto check = [&](bool late_baked) {
        for (float size : ui::theme::regular_sizes) {
            ImFont* font = ui.theme().fonts.regular(size);
            float plain = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, "ab").x;
            if (!late_baked) {
                // Before the extra bake the glyph index ends below U+2100, so U+FE0F and U+FEFF
                // lie past it.
                EXPECT_LT(font->IndexLookup.Size, 0x2100) << "the tables end after the bundled ranges";
            }
            for (const auto& c : cases) {
                if (c.late && !late_baked)
                    continue;
                SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size));
                EXPECT_FLOAT_EQ(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, c.text).x, plain);
                unsigned int codepoint = 0;
                // c.text + 1 skips the leading "a" to decode the format character that follows it.
                ImTextCharFromUtf8(&codepoint, c.text + 1, nullptr);
                const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(codepoint));
                ASSERT_NE(glyph, nullptr) << "drawn as the fallback \"?\"";
                EXPECT_FALSE(glyph->Visible);
            }
            // Past the tables' end a character still shows as the fallback glyph.
            EXPECT_EQ(font->FindGlyph(0xFFFD), font->FallbackGlyph);
            EXPECT_EQ(font->FindGlyph(0xFFF0), font->FallbackGlyph);
            EXPECT_TRUE(font->FallbackGlyph->Visible);
        }
    };
    check(false);
    int plans = 0;
    // Bakes an atlas at scale 1 that also holds U+FE0F and U+FEFF; the plan callback counts
    // lookups and must never be called.
    ui.swap_in(ui::theme::bake_atlas(1.0f, {U'\uFE0F', U'\uFEFF'}, [&](const std::vector<char32_t>&) {
        ++plans;
        return ui::fonts::FallbackPlan{};
    }));
    EXPECT_EQ(plans, 0) << "no system font is looked up for a format character";
    check(true);
}

TEST(UiFonts, EveryBakedSizeHasTheGlyphsOfTheWindowsTexts) {
    HeadlessUi ui;
    // Characters from the languages and punctuation the window's texts use; spaces are skipped
    // below.
    const char* probe = "Русский Français Türkçe Español Português • — – … ł ş ğ ı ß ÄÖÜ 0123456789 & # @";
    std::vector<ImWchar> codepoints;
    for (const char* p = probe; *p;) {
        unsigned int c = 0;
        // ImTextCharFromUtf8 returns the bytes it consumed, which advances p over a multi-byte
        // character.
        p += ImTextCharFromUtf8(&c, p, nullptr);
        if (c != ' ')
            codepoints.push_back(static_cast<ImWchar>(c));
    }
    auto check = [&](const char* family, float size, ImFont* font) {
        SCOPED_TRACE(std::string(family) + " " + std::to_string(size));
        ASSERT_NE(font, nullptr);
        // Each baked font must be within 0.01 of the size it was asked for.
        EXPECT_NEAR(font->FontSize, size, 0.01f);
        for (ImWchar c : codepoints)
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << "U+" << std::hex << int(c);
    };
    for (float size : ui::theme::regular_sizes)
        check("default", size, ui.theme().fonts.regular(size));
    for (float size : ui::theme::cinzel_sizes)
        check("Cinzel", size, ui.theme().fonts.cinzel(size));
    EXPECT_EQ(ui.theme().fonts.misses(), 0);
}

namespace {

// Whether a frame's draw lists hold the glyph's quad (its top-left texture corner).
bool frame_draws(const ImFontGlyph* glyph) {
    const ImDrawData* data = ImGui::GetDrawData();
    if (!glyph || !data)
        return false;
    for (int i = 0; i < data->CmdListsCount; ++i)
        for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer)
            if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0)
                return true;
    return false;
}

// Whether any font of the atlas drew its "?" for a character it lacks.
bool frame_draws_question_marks() {
    // Checks the fallback glyph of every font in the atlas, since a text may use any of them.
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
        if (frame_draws(font->FallbackGlyph))
            return true;
    return false;
}

}  // namespace

// News and a game folder in Chinese, Japanese, Korean, Arabic, Hebrew and
// symbols, with joiners, variation selectors, a BOM and direction marks: after
// the bake the window's texts gather, their glyphs come from system fonts and
// no "?" is drawn; the format characters draw nothing.
TEST(UiFonts, TextsInOtherScriptsDrawFromSystemFonts) {
    Fixture f;
    HeadlessUi ui;
    auto& app = *f.app;
    const std::string body =
        "明天 10:00 — 日本語もＯＫ 한국어 مرحبا بالعالم \u200Fשלום עולם\u200E "
        "\u2764\uFE0F \u2600 a\u200Db\uFEFF \u202Eend\u202C";
    app.news = {{"1", "2026-01-02", "服务器维护 \u2708", "news", body}};
    app.game_dir_input = "C:\\Users\\张伟\\Quorvale";
    app.config.game_dir = core::path_from_utf8(app.game_dir_input);
    ui.draw(app, 1080, 680);
    // Before the fallback bake the bundled fonts lack these characters, so at least one "?" is
    // drawn.
    EXPECT_TRUE(frame_draws_question_marks()) << "the bundled fonts alone draw \"?\"";

    std::atomic<int> baked_calls = 0;
    // The wake callback may run on the bake's own thread, hence the atomic counter.
    ui::theme::FallbackFonts fallback(ui::fonts::system_fallback_plan, [&] { ++baked_calls; });
    // note gathers every text the window shows at scale 1 and starts a bake because some of its
    // characters are missing from the atlas.
    fallback.note([&](const auto& visit) { ui::visit_window_texts(app, visit); }, 1.0f);
    ASSERT_TRUE(fallback.baking());
    std::optional<ui::theme::BakedAtlas> baked;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // take_finished returns an empty optional until the bake is done; polled every 10 ms for up to
    // 60 s.
    while (!(baked = fallback.take_finished(1.0f)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(baked) << "no bake within a minute";
    EXPECT_TRUE(testsupport::eventually([&] { return baked_calls == 1; })) << "the window is woken once";
#ifdef _WIN32
    // Wine's fonts folder holds none of these scripts; SystemFonts places some to test the lookup.
    if (!baked->plan.missing.empty())
        GTEST_SKIP() << baked->plan.missing.size() << " characters without a font in the fonts folder";
#endif
    EXPECT_TRUE(baked->plan.missing.empty()) << baked->plan.missing.size() << " characters without a font";
    // swap_in installs the baked atlas, and the next frame draws with it.
    ui.swap_in(std::move(*baked));
    ui.draw(app, 1080, 680);
    // Noting the same texts again finds nothing new, so no second bake starts.
    fallback.note([&](const auto& visit) { ui::visit_window_texts(app, visit); }, 1.0f);
    EXPECT_FALSE(fallback.baking()) << "the same texts bake nothing again";

    EXPECT_FALSE(frame_draws_question_marks());
    // The news body is drawn at size 11.5 and the title at 13.
    ImFont* body_font = ui.theme().fonts.regular(11.5f);
    for (char32_t c : {U'明', U'語', U'한', U'ع', U'ש', U'❤', U'☀'}) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c));
        const ImFontGlyph* glyph = body_font->FindGlyphNoFallback(static_cast<ImWchar>(c));
        ASSERT_NE(glyph, nullptr);
        EXPECT_TRUE(glyph->Visible);
        EXPECT_TRUE(frame_draws(glyph)) << "not drawn in the news";
    }
    const ImFontGlyph* title_glyph = ui.theme().fonts.regular(13)->FindGlyphNoFallback(U'务');
    EXPECT_TRUE(frame_draws(title_glyph)) << "the news title";
    const float plain = body_font->CalcTextSizeA(body_font->FontSize, FLT_MAX, 0, "ab").x;
    // Joiners, the BOM, variation selectors and direction marks add no width to "ab".
    EXPECT_FLOAT_EQ(body_font->CalcTextSizeA(body_font->FontSize, FLT_MAX, 0, "a\u200Db\uFEFF\uFE0F\u202E").x,
                    plain);

    app.current_tab = core::Tab::Settings;
    ui.draw(app, 1080, 680);
    EXPECT_FALSE(frame_draws_question_marks());
    // The game folder field draws the CJK character from the default font.
    EXPECT_TRUE(frame_draws(ImGui::GetDefaultFont()->FindGlyphNoFallback(U'张'))) << "the game folder field";
}

// A window whose texts the bundled fonts cover bakes nothing and reads no system font.
TEST(UiFonts, CoveredTextsBakeNothing) {
    Fixture f;
    auto& app = *f.app;
    // Every character here is in the bundled ranges, including the joiner and the direction mark.
    app.news = {{"1", "2026-01-02", "Wartung • Русский", "news", "Français — Türkçe … ł ş \u200D\u200E"}};
    int plans = 0;
    ui::theme::FallbackFonts fallback([&](const std::vector<char32_t>&) {
        ++plans;
        return ui::fonts::FallbackPlan{};
    });
    fallback.note([&](const auto& visit) { ui::visit_window_texts(app, visit); }, 1.0f);
    EXPECT_FALSE(fallback.baking());
    EXPECT_EQ(plans, 0);
    // Covered characters are not even gathered.
    EXPECT_TRUE(fallback.gathered().characters().empty());
}

// ---- mended drawing: the news card after a shorter list, the lists, the server box ----

ImGuiWindow* news_list_window() {
    // Returns the active window whose name contains "##news", the news list's scrolling region;
    // null when no such list was drawn this frame.
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(window->Name).find("##news") != std::string_view::npos && window->Active)
            return window;
    return nullptr;
}

// The fault: a list scrolled to its bottom and replaced by one item drew an
// empty card with a stray scroll bar until the mouse moved.
TEST(UiFramesMended, NewsCardAfterTheListShrinksShowsItsItemAtOnce) {
    Fixture f;
    HeadlessUi ui;
    f.app->news = some_news(50);
    // news_generation is bumped each time the list is replaced, as when new news arrives.
    ++f.app->news_generation;
    ui.draw(*f.app, 1080, 680);
    ImGuiWindow* list = news_list_window();
    ASSERT_NE(list, nullptr);
    // Scrolls to the bottom; the next frame applies it, and the check after it confirms a scroll
    // past 1000.
    ImGui::SetScrollY(list, list->ScrollMax.y);
    ui.draw(*f.app, 1080, 680);
    ASSERT_GT(list->Scroll.y, 1000.0f) << "the long list is scrolled to its bottom";

    f.app->news = some_news(1);  // as RefreshDone replaces it
    ++f.app->news_generation;
    const auto& items = ui.draw(*f.app, 1080, 680, 1);
    // The single item must be inside the scroll area in the first frame after the replacement.
    EXPECT_TRUE(inside(item(items, "news_list.first_item"), item(items, "news.scroll")))
        << "the only item is in view in the very next frame";
    ui.draw(*f.app, 1080, 680, 1);
    EXPECT_FALSE(news_list_window()->ScrollbarY) << "no scroll bar once the frame after has settled";
    // One frame later the list has no scroll bar and is back at the top.
    EXPECT_EQ(news_list_window()->Scroll.y, 0.0f);
}

TEST(UiFramesMended, ListEntriesStayInsideTheirListAtBothScales) {
    struct List {
        const char* combo;
        const char* list;
        std::string first, last;
    };
    const List lists[] = {
        {"settings.language", "list.language", std::string("settings.language.") + ui::language_choices.front().code,
         std::string("settings.language.") + ui::language_choices.back().code},
        {"settings.resolution", "list.resolution",
         std::string("settings.resolution.") + ui::resolution_choices.front(),
         std::string("settings.resolution.") + ui::resolution_choices.back()},
        {"settings.download_limit", "list.download_limit",
         "settings.download_limit." + std::to_string(ui::download_limit_choices.front()),
         "settings.download_limit." + std::to_string(ui::download_limit_choices.back())},
    };
    // Each list at scale 1 and 1.5, each on a fresh fixture and UI.
    for (float scale : {1.0f, 1.5f})
        for (const auto& l : lists) {
            SCOPED_TRACE(std::string(l.combo) + " at scale " + std::to_string(scale));
            Fixture f;
            HeadlessUi ui(scale);
            f.app->current_tab = core::Tab::Settings;
            ui.draw(*f.app, 1080 * scale, 680 * scale);
            // Clicking the combo opens its list, which the next frame draws with its entries.
            ui.click(*f.app, l.combo);
            const auto& items = ui.draw(*f.app, 1080 * scale, 680 * scale);
            Rect list = item(items, l.list);
            // Inside the list's border, which the highlight must not cover either.
            float border = ui.theme().px(1.0f);
            Rect inner{list.x + border, list.y + border, list.w - 2 * border, list.h - 2 * border};
            EXPECT_TRUE(inside(item(items, l.first), inner, 0.01f)) << "first entry cut at the top";
            EXPECT_TRUE(inside(item(items, l.last), inner, 0.01f))
                << "last entry cut at the bottom: " << item(items, l.last).bottom() << " in " << inner.bottom();
        }
}

TEST(UiFramesMended, ServerBoxBreaksBetweenHostsAndCutsOneTooLong) {
    Fixture f;
    HeadlessUi ui;
    f.app->account = core::AccountInfo{7, "ada", 0, false};
    auto status = a_status();
    // A host that fits on a line of its own at 920×600 but not next to the game host.
    status.chat_host = "chat.quorvale.example";
    f.app->server_status = status;
    const auto& items = ui.draw(*f.app, 920, 600);
    const Rect box = item(items, "account.server_box");
    std::vector<std::string> lines;
    // Server lines are numbered from 0 without gaps; the loop stops at the first missing index.
    for (int n = 0; items.items().count("account.server_line." + std::to_string(n)); ++n) {
        const std::string name = "account.server_line." + std::to_string(n);
        EXPECT_TRUE(inside(item(items, name), box)) << name;
        // texts() maps item names to the text they drew.
        lines.push_back(items.texts().at(name));
    }
    ASSERT_GE(lines.size(), 2u);
    // Every line is made of whole parts: no host name is split over two lines.
    for (const auto& line : lines)
        EXPECT_TRUE(line.starts_with("Game ") || line.starts_with("Chat ") || line.starts_with("Instance ") ||
                    line.starts_with("Client "))
            << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Chat chat.quorvale.example:7002"), lines.end())
        << "the chat host reads whole on a line of its own at the smallest window";

    // A host longer than any line; it must be cut and still stay inside the box.
    status.chat_host = "a-very-long-chat-host-name.of-some-provider.quorvale.example";
    f.app->server_status = status;
    const auto& cut = ui.draw(*f.app, 920, 600);
    for (int n = 0; cut.items().count("account.server_line." + std::to_string(n)); ++n)
        EXPECT_TRUE(
            inside(item(cut, "account.server_line." + std::to_string(n)), item(cut, "account.server_box")));
}
