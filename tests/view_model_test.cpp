// What the panels show, decided without a window: the dock's status line and
// bar, the PLAY button, the header status, banners, labels, and the settings save.
#include <gtest/gtest.h>

#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/net/rate_limiter.hpp"
#include "core/settings/config.hpp"
#include "core/settings/patches.hpp"
#include "support/fake_window.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "ui/app.hpp"
#include "ui/view_model.hpp"

namespace fs = std::filesystem;
using core::SyncPhase;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;
using namespace ui;

// Each case feeds dock_status one state and checks both the status line and the bar fraction, so a
// change in either wording or fill shows up under that case's name.
TEST(DockStatus, OneRowPerStateInTableOrder) {
    // Builds a snapshot with only the phase set; every other field keeps the default of
    // SyncSnapshot, which the "unknown" and "empty" cases depend on.
    auto sync = [](SyncPhase phase) {
        SyncSnapshot s;
        s.phase = phase;
        return s;
    };
    // Three of twelve files verified is expected to fill the bar to 3/12 = 0.25.
    SyncSnapshot verifying = sync(SyncPhase::Verifying);
    verifying.verified_files = 3;
    verifying.total_files = 12;
    // No file counts at all: the expected line shows a total of 1 and the bar stays at 0.
    SyncSnapshot verifying_empty = sync(SyncPhase::Verifying);
    // Two of five files done and 1.5 of 6 MB gives a fraction of 0.25, so the bar follows bytes
    // rather than files, which would give 0.4.
    SyncSnapshot downloading = sync(SyncPhase::Downloading);
    downloading.files_downloaded = 2;
    downloading.files_to_download = 5;
    // 3 * 1048576 / 2 = 1572864 bytes; sizes are printed in units of 1048576 bytes, so this reads
    // as 1.5.
    downloading.bytes_downloaded = 3 * 1048576 / 2;  // 1.5 MB
    downloading.bytes_to_download = 6 * 1048576;
    // A quarter of 1048576 bytes per second is expected to print as 0.2 MB/s with one decimal.
    downloading.bytes_per_second = 1048576 / 4;
    downloading.current_file = "data/a.pak";
    // Every size and count at zero still yields the full template, ending in an empty file name
    // after the dash.
    SyncSnapshot downloading_unknown = sync(SyncPhase::Downloading);
    SyncSnapshot failed = sync(SyncPhase::Failed);
    failed.last_error = "io error: disk full";

    // The expected DockStatus holds the exact line and the bar fraction that the loop compares.
    struct Case {
        const char* name;
        DockInputs in;
        DockStatus expected;
    } cases[] = {
        {"self-update with known size",
         {.self_update_busy = true,
          .update_downloaded = 1048576,
          .update_total = 4 * 1048576,
          .sync = sync(SyncPhase::Downloading)},
         {"Updating launcher automatically — 1.0 / 4.0 MB (25%)", 0.25f}},
        {"self-update past its announced size",
         {.self_update_busy = true, .update_downloaded = 5 * 1048576, .update_total = 4 * 1048576},
         {"Updating launcher automatically — 5.0 / 4.0 MB (100%)", 1.0f}},
        {"self-update with unknown size",
         {.self_update_busy = true, .update_downloaded = 1048576 * 3 / 10},
         {"Updating launcher automatically — 0.3 MB", 0.45f}},
        {"fetching the manifest",
         {.sync = sync(SyncPhase::FetchingManifest)},
         {"Fetching game manifest from server...", 0.08f}},
        {"verifying", {.sync = verifying}, {"Verifying game files (3/12)...", 0.25f}},
        {"verifying with no files shows 0/1",
         {.sync = verifying_empty},
         {"Verifying game files (0/1)...", 0.0f}},
        {"downloading",
         {.sync = downloading},
         {"Downloading 2/5 (1.5/6.0 MB @ 0.2 MB/s) — data/a.pak", 0.25f}},
        {"downloading before sizes are known",
         {.sync = downloading_unknown},
         {"Downloading 0/0 (0.0/0.0 MB @ 0.0 MB/s) — ", 0.0f}},
        {"done", {.sync = sync(SyncPhase::Done)}, {"Game files verified and up to date.", 1.0f}},
        {"cancelled", {.sync = sync(SyncPhase::Cancelled)}, {"Download paused by user.", 0.0f}},
        {"failed with an error", {.sync = failed}, {"Error: io error: disk full", 0.0f}},
        {"failed without an error", {.sync = sync(SyncPhase::Failed)}, {"Error: unknown error", 0.0f}},
        {"idle, client missing",
         {.client_installed = false, .files_need_sync = true},
         {"Game files not installed yet — click PLAY to download automatically.", 0.0f}},
        {"idle, outdated",
         {.client_installed = true, .files_need_sync = true},
         {"New game update available — click PLAY to update automatically.", 0.65f}},
        {"idle, ready",
         {.client_installed = true, .files_need_sync = false},
         {"Ready to play — client files verified.", 1.0f}},
    };
    // SCOPED_TRACE tags any failure with the case name, and the fraction is compared within 1e-6
    // because it is a float. In the self-update cases, 1 of 4 MB gives 25%, 5 of 4 MB is shown as
    // 100% with a full bar, and an unknown total leaves only the MB count and a fixed 0.45 fill.
    // These cases also carry a Downloading sync, which the self-update line outranks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DockStatus status = dock_status(c.in);
        EXPECT_EQ(status.line, c.expected.line);
        EXPECT_NEAR(status.fraction, c.expected.fraction, 1e-6);
    }
}

// The cases run from highest priority to lowest. Each one sets the flags of every lower case too,
// so the expected label proves which check comes first. The two short labels, SIGN IN and PLAY,
// use size 22 and the others use 16.5.
TEST(PlayButton, LabelSizeAndEnabledByPriority) {
    struct Case {
        const char* name;
        PlayInputs in;
        PlayButtonState expected;
    } cases[] = {
        {"self-update wins over everything",
         {.self_update_busy = true, .play_busy = true, .sync_busy = true, .signed_in = true},
         {"UPDATING...", 16.5f, false}},
        {"game starting",
         {.play_busy = true, .sync_busy = true, .signed_in = true},
         {"STARTING...", 16.5f, false}},
        {"syncing", {.sync_busy = true, .signed_in = false}, {"SYNCING...", 16.5f, false}},
        {"signed out", {.client_installed = true}, {"SIGN IN", 22, false}},
        {"client missing", {.signed_in = true, .files_need_sync = true}, {"INSTALL & PLAY", 16.5f, true}},
        {"outdated",
         {.signed_in = true, .client_installed = true, .files_need_sync = true},
         {"UPDATE & PLAY", 16.5f, true}},
        {"ready", {.signed_in = true, .client_installed = true}, {"PLAY", 22, true}},
    };
    // Label, font size and enabled flag are compared separately, so a failure names the field that
    // changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlayButtonState state = play_button_state(c.in);
        EXPECT_EQ(state.label, c.expected.label);
        EXPECT_FLOAT_EQ(state.font_size, c.expected.font_size);
        EXPECT_EQ(state.enabled, c.expected.enabled);
    }
    // With the first argument true the button reads Cancel and is enabled. With it false the label
    // is Repair Files, and its last field is true only when the second argument is false.
    EXPECT_EQ(repair_button_state(true, true), (RepairButtonState{"Cancel", true, true}));
    EXPECT_EQ(repair_button_state(false, false), (RepairButtonState{"Repair Files", false, true}));
    EXPECT_EQ(repair_button_state(false, true), (RepairButtonState{"Repair Files", false, false}));
}

// The header line joins the status word, player count and version with bullet separators. The orb
// is green for an online status, amber for any other word, and red when no status is known.
TEST(HeaderStatus, TextsAndRefreshButton) {
    core::ServerStatus status;
    status.players_online = 1234;
    status.version = "1.4.2";
    // A known status shows the same text whether or not the second flag is set.
    EXPECT_EQ(server_status_text(status, false), "ONLINE  •  1234 online  •  1.4.2");
    EXPECT_EQ(server_status_text(status, true),
              "ONLINE  •  1234 online  •  1.4.2");  // the last known state stays
    // Without any status, the second flag alone picks between the connecting text and OFFLINE.
    EXPECT_EQ(server_status_text(std::nullopt, true), "Connecting to server...");
    EXPECT_EQ(server_status_text(std::nullopt, false), "OFFLINE");
    EXPECT_EQ(status_orb(status), Orb::Green);
    EXPECT_EQ(status_orb(std::nullopt), Orb::Red);
    // The status word is trimmed and compared case-insensitively, so "online", "Online" and "
    // OK\n" all read as ONLINE with a green orb. Any other word is upper-cased, including
    // non-ASCII letters such as ä, and gets an amber orb. Runs of whitespace, "\r\n" included,
    // collapse to one space. A word over 24 characters is cut to 24 and ends in an ellipsis, so
    // the long case keeps "CLOSED FOR THE WINTER FE".
    struct Word {
        const char* status;
        const char* text;
        Orb orb;
    } words[] = {
        {"online", "ONLINE  •  1234 online  •  1.4.2", Orb::Green},
        {" OK\n", "ONLINE  •  1234 online  •  1.4.2", Orb::Green},
        {"Online", "ONLINE  •  1234 online  •  1.4.2", Orb::Green},
        {"maintenance", "MAINTENANCE  •  1234 online  •  1.4.2", Orb::Amber},
        {"offline", "OFFLINE  •  1234 online  •  1.4.2", Orb::Amber},
        {"wartung\r\n  läuft", "WARTUNG LÄUFT  •  1234 online  •  1.4.2", Orb::Amber},
        {"closed for the winter festival, back soon", "CLOSED FOR THE WINTER FE…  •  1234 online  •  1.4.2",
         Orb::Amber},
    };
    // The same status object is reused, with only its status word changed per row, so count and
    // version stay 1234 and 1.4.2 in every expected text.
    for (const auto& w : words) {
        SCOPED_TRACE(w.status);
        status.status = w.status;
        EXPECT_EQ(server_status_text(status, false), w.text);
        EXPECT_EQ(status_orb(status), w.orb);
    }
    // The label depends only on the first flag. The button is enabled only when both flags are
    // false.
    EXPECT_STREQ(refresh_button_label(true), "Checking...");
    EXPECT_STREQ(refresh_button_label(false), "Check Updates");
    EXPECT_TRUE(refresh_button_enabled(false, false));
    EXPECT_FALSE(refresh_button_enabled(true, false));
    EXPECT_FALSE(refresh_button_enabled(false, true));
}

// Account ids are printed as given, negative ones included.
TEST(PanelTexts, AccountNewsAndLauncherStatus) {
    EXPECT_EQ(account_line(42), "Account #42  •  Ready to enter Meriath");
    EXPECT_EQ(account_line(-3), "Account #-3  •  Ready to enter Meriath");
    core::ServerStatus s;
    s.game_host = "10.0.0.5";
    s.game_port = 7001;
    s.chat_host = "chat.test";
    s.chat_port = 7002;
    s.instance_id = "eu-1";
    s.version = "1.0";
    // server_box_lines returns two rows: host:port pairs for game and chat, then instance and
    // client version.
    auto lines = server_box_lines(s);
    EXPECT_EQ(lines[0], "Game 10.0.0.5:7001  •  Chat chat.test:7002");
    EXPECT_EQ(lines[1], "Instance eu-1  •  Client 1.0");
    // The first argument selects the busy wording and the second selects the account-creation
    // wording, which gives four distinct labels.
    EXPECT_STREQ(submit_label(false, false), "SIGN IN");
    EXPECT_STREQ(submit_label(false, true), "CREATE ACCOUNT & SIGN IN");
    EXPECT_STREQ(submit_label(true, false), "SIGNING IN...");
    EXPECT_STREQ(submit_label(true, true), "CREATING ACCOUNT...");
    EXPECT_STREQ(auth_explanation(true), "Choose any username & password — no email or key needed.");

    // Category upper-casing follows full Unicode rules: ß becomes SS, ä becomes Ä and Cyrillic
    // letters map to their capitals.
    EXPECT_EQ(news_category_text("straße"), "STRASSE");
    EXPECT_EQ(news_category_text("ärger"), "ÄRGER");
    EXPECT_EQ(news_category_text("новости"), "НОВОСТИ");
    // A date gets a bullet prefix; an empty or whitespace-only date yields an empty string
    // instead.
    EXPECT_EQ(news_date_text("2026-12-01"), "•  2026-12-01");
    EXPECT_EQ(news_date_text(""), "") << "no dangling bullet";
    EXPECT_EQ(news_date_text(" "), "");

    // A 64-character hash is shortened to its first 24 characters in sha_line.
    auto status = launcher_status_lines(
        true, "https://s.test", "/games/q",
        std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // The first argument switches the auto-update wording between Enabled and Manual, and the
    // version shown is v0.2.0 in both.
    EXPECT_EQ(status.version_line,
              "Launcher Version: v0.2.0   •   Auto-Update: Enabled (automatic online swap)");
    EXPECT_EQ(status.server_line, "Server: https://s.test");
    EXPECT_EQ(status.game_dir_line, "Game Directory: /games/q");
    EXPECT_EQ(status.sha_line, "Local SHA-256: 0123456789abcdef01234567");
    // Without a hash, sha_line is empty rather than holding a placeholder text.
    auto manual = launcher_status_lines(false, "u", "g", std::nullopt);
    EXPECT_EQ(manual.version_line, "Launcher Version: v0.2.0   •   Auto-Update: Manual");
    EXPECT_FALSE(manual.sha_line);
    EXPECT_EQ(footer_version_text(), "Auto-Updating Launcher v0.2.0");
}

// Catches a CREDITS tab that stops saying what the build trusts, or words a
// keyless build as if it checked signatures.
TEST(PanelTexts, BuildTrustLines) {
    // keyed fills every field, and plain starts as a copy of it, so the two share version and
    // server origin.
    core::BuildIdentity keyed;
    keyed.version = "0.2.0";
    keyed.build_number = 12;
    keyed.commit = "1a2b3c4";
    keyed.releases_signed = true;
    keyed.release_key_ids = {"7F3A1B2C3D4E5F60"};
    keyed.server_origin = "https://launcher.example.org";
    keyed.download_origins = {"https://a.example", "https://b.example"};
    keyed.extra_ca = true;
    keyed.extra_ca_fingerprints = {"AB:CD"};
    // plain resets only the fields that change the trust wording: build, commit, signing, keys,
    // origins and CA.
    core::BuildIdentity plain = keyed;
    plain.build_number = 0;
    plain.commit = "unknown";
    plain.releases_signed = false;
    plain.release_key_ids.clear();
    plain.download_origins = {"https://files.example.org"};
    plain.extra_ca = false;
    plain.extra_ca_fingerprints.clear();
    struct Case {
        const char* name;
        core::BuildIdentity identity;
        std::vector<std::string> expected;
    } cases[] = {
        {"keyed, mirrors and a private CA",
         keyed,
         {"Build: 12   •   Commit: 1a2b3c4", "Release Keys: 7F3A1B2C3D4E5F60",
          "Default Server: https://launcher.example.org",
          "Download Origins (default server): https://a.example; https://b.example",
          "Extra CA: 1 certificate besides the system's store, SHA-256 AB:CD"}},
        {"unsigned, one origin, the system's store",
         plain,
         {"Build: 0   •   Commit: unknown", "Release Keys: unsigned releases accepted",
          "Default Server: https://launcher.example.org",
          "Download Origins (default server): https://files.example.org",
          "Extra CA: none (the system's certificate store only)"}},
    };
    // The whole vector is compared, so the count, order and wording of all five lines are fixed.
    // Several key ids, origins or fingerprints are joined with "; ", and the CA line counts one
    // certificate per fingerprint.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build_trust_lines(c.identity), c.expected);
    }
}

// At most one banner shows. A self-update error outranks the update offer, the offer outranks a
// status error, and a busy update suppresses the offer.
TEST(Banners, OneAtMostWithSelfUpdateErrorFirst) {
    // available and current differ only in their last two fields; the expected banners show that
    // only available counts as an offer.
    core::LauncherUpdateInfo available{"u", "abc", "def", true};
    core::LauncherUpdateInfo current{"u", "abc", "abc", false};
    std::optional<std::string> error = "network error: x";
    std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> self_update_error;
        std::optional<core::LauncherUpdateInfo> update;
        bool busy;
        std::optional<std::string> status_error;
        Banner expected;
    } cases[] = {
        {"self-update error hides the update offer", error, available, false, none, Banner::SelfUpdateError},
        {"update offer", none, available, false, none, Banner::Update},
        {"no offer while the update runs", none, available, true, none, Banner::None},
        {"no banner when current", none, current, false, none, Banner::None},
        {"server unreachable", none, current, false, error, Banner::StatusError},
        {"update offer before the status error", none, available, false, error, Banner::Update},
        {"nothing at all", none, std::nullopt, false, none, Banner::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_banner(c.self_update_error, c.update, c.busy, c.status_error), c.expected);
    }
    // The failure kind picks the opening words. The default reads as an unreachable server,
    // ErrorAnswer as an error reply, and UnreadableAnswer as a status that could not be parsed.
    // Line breaks inside the error, like the "\r\n" in the HTML body, become single spaces.
    EXPECT_EQ(status_error_banner_text("https://s.test", "network error: refused"),
              "Cannot reach server (https://s.test): network error: refused");
    EXPECT_EQ(status_error_banner_text(
                  "https://s.test", "server error (502): <html>\r\n<head>\r\n<title>502 Bad Gateway</title>",
                  ui::StatusFailure::ErrorAnswer),
              "Server answered with an error (https://s.test): server error (502): <html> <head> "
              "<title>502 Bad Gateway</title>");
    EXPECT_EQ(status_error_banner_text("https://s.test", "json error: expected an object",
                                       ui::StatusFailure::UnreadableAnswer),
              "Server answered, but its status could not be read (https://s.test): json error: expected an "
              "object");
    EXPECT_EQ(self_update_error_text("io error: x"), "Auto-update failed: io error: x");
}

// folder_notice joins the warnings with a blank line between paragraphs and returns nothing when
// there are none.
TEST(FolderNotice, ParagraphsUntilThatVeryNoticeWasClosed) {
    const std::vector<std::string> two{"The launcher's folder cannot be written.",
                                       "The game is in OneDrive."};
    // The key of this joined text is what hides the notice. A key made from only the first
    // paragraph, or a stored key that matches nothing, leaves the notice shown.
    const std::string both = two[0] + "\n\n" + two[1];
    struct Case {
        const char* name;
        std::vector<std::string> warnings;
        std::optional<std::string> seen;
        std::optional<std::string> expected;
    } cases[] = {
        {"no warnings", {}, std::nullopt, std::nullopt},
        {"one paragraph per warning", two, std::nullopt, both},
        {"closed before", two, folder_notice_key(both), std::nullopt},
        {"another notice was closed", two, folder_notice_key(two[0]), both},
        {"a key from a hand-edited file", {two[0]}, "", two[0]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_notice(c.warnings, c.seen), c.expected);
    }
    // folder_notice_key always yields 16 characters here.
    EXPECT_EQ(folder_notice_key(both).size(), 16u);
}

// log_folder_view builds the log line, the button label, whether the button is enabled, and an
// optional message.
TEST(LogFolder, LineButtonAndMessage) {
    const fs::path log = fs::path("base") / "veyl-launcher.log";
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        std::optional<std::string> log_error;
        std::optional<std::string> open_error;
        // A log write error replaces the path with "not written (...)" and disables the button. A
        // failure to open the folder is passed through as the message while the button stays
        // enabled.
        LogFolderView expected;
    } cases[] = {
        {"a log that is written",
         none,
         none,
         {"Log file: " + core::path_to_text(log), "Open Log Folder", true, none}},
        {"a log that is not written",
         "io error: Is a directory",
         none,
         {"Log file: not written (io error: Is a directory)", "Open Log Folder", false, none}},
        {"the folder could not be shown",
         none,
         "Could not open the folder: io error: xdg-open was not found",
         {"Log file: " + core::path_to_text(log), "Open Log Folder", true,
          "Could not open the folder: io error: xdg-open was not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_folder_view(log, c.log_error, c.open_error), c.expected);
    }
}

// Language labels come from a fixed table of nine choices keyed by exact code; any other code, or
// a known one in different case, is shown unchanged.
TEST(Settings, LanguageLabelsAndChoices) {
    EXPECT_EQ(language_label("de"), "Deutsch");
    EXPECT_EQ(language_label("ru"), "Русский");
    EXPECT_EQ(language_label("tr"), "Türkçe");
    EXPECT_EQ(language_label("xx"), "xx");  // hand-edited codes show as they are
    EXPECT_EQ(language_label("DE"), "DE");  // codes compare exactly
    EXPECT_EQ(language_choices.size(), 9u);
    // The indexes pin the order of both choice lists, so reordering them breaks these checks.
    EXPECT_STREQ(language_choices[2].label, "Français");
    EXPECT_STREQ(resolution_choices[4], "1024x768");
}

// Limits are given in KiB/s. Values below 1024 show as KB/s, larger ones as MB/s with at most one
// decimal and no trailing ".0". For example 1075 / 1024 ≈ 1.05 shows as "1", while 1100 / 1024 ≈
// 1.07 shows as "1.1". There is no unit above MB, so 1048576 reads "1024 MB/s".
TEST(Settings, DownloadLimitLabels) {
    struct Case {
        std::uint32_t kib;
        const char* label;
    };
    const Case cases[] = {
        {0, "Unlimited"},   {512, "512 KB/s"}, {1024, "1 MB/s"},   {2560, "2.5 MB/s"},
        {51200, "50 MB/s"}, {1075, "1 MB/s"},  {1100, "1.1 MB/s"}, {1048576, "1024 MB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kib);
        EXPECT_EQ(download_limit_label(c.kib), c.label);
    }
    EXPECT_EQ(download_limit_choices.front(), 0u);  // unlimited comes first
}

// ---- the settings save, on the real files -------------------------------------

namespace {

// Builds a LauncherApp over a temporary base folder with a fake window. The server URL points at a
// local port that nothing listens on.
struct SaveFixture {
    TempDir base;
    std::shared_ptr<testsupport::FakeWindow> window = std::make_shared<testsupport::FakeWindow>();
    std::unique_ptr<LauncherApp> app;

    SaveFixture() {
        AppStartup startup;
        startup.config.server_url = testsupport::unused_local_url();
        // The game folder is relative; the tests below find it, and patches.ini, under the base
        // folder.
        startup.config.game_dir = "game";
        startup.config_path = base / "veyl-launcher.toml";
        startup.base_dir = base.path();
        AppEnvironment env;
        // Finding the executable's path always fails here with an io error.
        env.executable_path = [] {
            return core::Result<fs::path>(tl::unexpected(core::LauncherError::io("none")));
        };
        app = std::make_unique<LauncherApp>(std::move(startup), window, env);
    }
};

}  // namespace

// save_settings trims the typed folder, writes the config file and writes patches.ini into the new
// folder. The percent-list setting follows the main percent setting, so both are saved as 0 even
// though the list flag was set.
TEST(SettingsSave, WritesBothFilesTrimmedFolderAndFollowingPercentList) {
    SaveFixture f;
    f.app->game_dir_input = "  newgame \t";
    f.app->config.language = "de";
    f.app->display_tweaks.percent_one_decimal = false;
    f.app->display_tweaks.percent_list_one_decimal = true;
    f.app->installed_version = "old";
    f.app->save_settings();

    // The input field keeps the untrimmed text, while config.game_dir holds the trimmed path.
    EXPECT_EQ(f.app->settings_message, "Settings saved.");
    EXPECT_EQ(f.app->game_dir_input, "  newgame \t");  // the field keeps what was typed
    EXPECT_EQ(f.app->config.game_dir, fs::path("newgame"));
    core::LauncherConfig saved = core::load_config(f.base / "veyl-launcher.toml");
    EXPECT_EQ(saved.game_dir, fs::path("newgame"));
    EXPECT_EQ(saved.language, "de");
    // The new folder was created for patches.ini; it has no version marker.
    std::string patches = read_file(f.base / "newgame" / "patches.ini");
    EXPECT_NE(patches.find("prozent_eine_stelle=0"), std::string::npos) << patches;
    EXPECT_NE(patches.find("prozent_liste_eine_stelle=0"), std::string::npos) << patches;
    // installed_version is reread from the new folder, which has no marker, so it is cleared and a
    // sync is needed.
    EXPECT_FALSE(f.app->installed_version);
    EXPECT_TRUE(f.app->files_need_sync());  // no client in the new folder
}

// After the save, installed_version comes from the .veyl_version marker in the newly chosen
// folder.
TEST(SettingsSave, ReadsTheNewFoldersVersionMarker) {
    SaveFixture f;
    write_file(f.base / "other" / ".veyl_version", "2.5");
    f.app->game_dir_input = "other";
    f.app->save_settings();
    EXPECT_EQ(f.app->installed_version, "2.5");
}

// The two writes are independent: a failed config write is reported, yet patches.ini is still
// created.
TEST(SettingsSave, UnwritableSettingsFileIsNamedWhilePatchesIniIsStillWritten) {
    SaveFixture f;
    // A folder where the settings file should be: the save cannot replace it.
    fs::create_directories(f.base / "veyl-launcher.toml" / "x");
    f.app->game_dir_input = "game";
    f.app->save_settings();
    ASSERT_TRUE(f.app->settings_message);
    // rfind with position 0 only matches at the start, so this checks the message prefix.
    EXPECT_EQ(f.app->settings_message->rfind("Could not save: io error: ", 0), 0u)
        << *f.app->settings_message;
    EXPECT_TRUE(fs::exists(f.base / "game" / "patches.ini"));
}

// A file named blocker makes creating blocker/game fail, so the patches write reports the error.
TEST(SettingsSave, UnwritableGameFolderNamesThePatchesError) {
    SaveFixture f;
    write_file(f.base / "blocker", "a file, not a folder");
    f.app->game_dir_input = "blocker/game";
    f.app->save_settings();
    ASSERT_TRUE(f.app->settings_message);
    EXPECT_EQ(f.app->settings_message->rfind("Could not save: io error: ", 0), 0u)
        << *f.app->settings_message;
    // The settings file itself was written and keeps the new folder.
    EXPECT_EQ(core::load_config(f.base / "veyl-launcher.toml").game_dir, fs::path("blocker/game"));
}

// Values missing from the choice lists are saved unchanged and reloaded as they were.
TEST(SettingsSave, UnlistedLanguageAndResolutionAreKept) {
    SaveFixture f;
    f.app->config.language = "xx";
    f.app->config.resolution = "3440x1440";
    f.app->save_settings();
    core::LauncherConfig saved = core::load_config(f.base / "veyl-launcher.toml");
    EXPECT_EQ(saved.language, "xx");
    EXPECT_EQ(saved.resolution, "3440x1440");
    EXPECT_EQ(language_label(saved.language), "xx");
}

// The download limiter is process-wide. The test checks it starts at 0 and sets it back to 0, so
// later tests see no limit.
TEST(SettingsSave, TheDownloadLimitIsSavedAndAppliedToDownloadsAtOnce) {
    SaveFixture f;
    EXPECT_EQ(core::download_limiter().limit(), 0u);
    f.app->config.download_limit_kib_per_sec = 2048;
    f.app->save_settings();
    // The saved value is in KiB/s and the limiter works in bytes: 2048 * 1024 = 2097152.
    EXPECT_EQ(core::download_limiter().limit(), 2048u * 1024);
    EXPECT_EQ(core::load_config(f.base / "veyl-launcher.toml").download_limit_kib_per_sec, 2048u);
    f.app->config.download_limit_kib_per_sec = 0;
    f.app->save_settings();
    EXPECT_EQ(core::download_limiter().limit(), 0u);
}

// Catches a refused release worded as a bare technical error, or any other
// failure losing its "Update paused: " wording.
TEST(PanelTexts, SyncFailureLines) {
    // Every failure line starts with "Update paused: ". A refused release gets a plain-language
    // line and keeps the raw error as a "Why: " detail; other failures have no detail.
    struct Case {
        const char* name;
        const char* error;
        bool refused;
        std::string line;
        std::optional<std::string> detail;
    } cases[] = {
        {"any failure", "operation cancelled", false, "Update paused: operation cancelled", std::nullopt},
        {"a refused release", "verification failed for manifest.gz: rolled back", true,
         "Update paused: the server's release failed its security check. Your game is unchanged; its "
         "operator "
         "must publish a valid one.",
         "Why: verification failed for manifest.gz: rolled back"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = ui::sync_failure_text(c.error, c.refused);
        EXPECT_EQ(text.line, c.line);
        EXPECT_EQ(text.detail, c.detail);
    }
}

// ---- the dock after a run, the bar's tooltip, the server box ------------------

TEST(DockStatusAfterARun, UpdateLineWheneverTheServerVersionDiffersAndNoRunIsBusy) {
    // The runs start from a Done snapshot with the client installed. Only files_need_sync and
    // sync_busy change, to show when the idle update line replaces the Done line.
    ui::DockInputs done;
    done.sync.phase = core::SyncPhase::Done;
    done.client_installed = true;
    struct Case {
        const char* name;
        bool files_need_sync, sync_busy;
        ui::DockStatus status;
    };
    const Case cases[] = {
        {"up to date", false, false, {"Game files verified and up to date.", 1.0f}},
        // The fault this catches: Check Updates found a newer release after the run.
        {"a newer release found later",
         true,
         false,
         {"New game update available — click PLAY to update automatically.", 0.65f}},
        {"the run just ended, its message not handled yet",
         true,
         true,
         {"Game files verified and up to date.", 1.0f}},
    };
    // The update line appears only when a sync is needed and no run is busy; while the run is
    // still marked busy, the Done line stays.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::DockInputs in = done;
        in.files_need_sync = c.files_need_sync;
        in.sync_busy = c.sync_busy;
        EXPECT_EQ(ui::dock_status(in), c.status);
    }
    // With the client missing, Done still shows the verified line, although an idle dock with
    // these flags would offer an install.
    ui::DockInputs no_client = done;
    no_client.client_installed = false;
    no_client.files_need_sync = true;
    EXPECT_EQ(ui::dock_status(no_client), (ui::DockStatus{"Game files verified and up to date.", 1.0f}))
        << "a release without the client was verified whole: no update is waiting";
    // Cancelled keeps its own line and an empty bar even when a sync is needed.
    ui::DockInputs cancelled = done;
    cancelled.sync.phase = core::SyncPhase::Cancelled;
    cancelled.files_need_sync = true;
    EXPECT_EQ(ui::dock_status(cancelled), (ui::DockStatus{"Download paused by user.", 0.0f}))
        << "the bar stays at 0 after Cancel";
}

// 84 of 200 MB is 42%. The 116 MB left takes 116 s at 1 MB/s and about 1.29 s at 90 MB/s, which
// shows as 2 s. A speed of 0 gives the "not known yet" wording.
TEST(ProgressTooltip, PercentBytesAndTimeLeftOnlyWhileDownloading) {
    ui::SyncSnapshot s;
    s.phase = core::SyncPhase::Downloading;
    s.bytes_to_download = 200ull << 20;
    s.bytes_downloaded = 84ull << 20;
    struct Case {
        const char* name;
        std::uint64_t speed;
        const char* text;
    };
    const Case cases[] = {
        {"one minute and more", 1ull << 20, "42% done — 84.0 of 200.0 MB — about 1 min 56 s left"},
        {"seconds", 90ull << 20, "42% done — 84.0 of 200.0 MB — about 2 s left"},
        {"no speed yet", 0, "42% done — 84.0 of 200.0 MB — time left not known yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.bytes_per_second = c.speed;
        EXPECT_EQ(ui::progress_tooltip_text(s), c.text);
    }
    // The tooltip exists only while downloading; in these other phases it is empty.
    for (auto phase : {core::SyncPhase::Idle, core::SyncPhase::Verifying, core::SyncPhase::Done}) {
        s.phase = phase;
        EXPECT_FALSE(ui::progress_tooltip_text(s));
    }
}

// Under a minute only seconds are shown, and under an hour minutes and seconds. From one hour on,
// hours and minutes are shown and seconds are dropped, so 7500 s reads "2 h 5 min".
TEST(ProgressTooltip, TimeLeftText) {
    const std::pair<std::uint64_t, const char*> cases[] = {{0, "0 s"},          {59, "59 s"},
                                                           {60, "1 min 0 s"},   {3599, "59 min 59 s"},
                                                           {3600, "1 h 0 min"}, {7500, "2 h 5 min"}};
    for (auto [seconds, text] : cases)
        EXPECT_EQ(ui::time_left_text(seconds), text) << seconds;
}

// server_box_parts splits each row into whole parts, and pack_parts joins as many as fit the
// width. Width here is measured by the chars lambda as one unit per byte.
TEST(ServerBox, PartsBreakBetweenHostsNeverInsideOne) {
    core::ServerStatus s;
    s.game_host = "game.quorvale.example";
    s.game_port = 7001;
    s.chat_host = "chat.quorvale.example";
    s.chat_port = 7002;
    s.instance_id = "eu-1";
    s.version = "1.0";
    auto rows = ui::server_box_parts(s);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][1], "Chat chat.quorvale.example:7002");
    auto chars = [](std::string_view t) { return static_cast<float>(t.size()); };
    struct Case {
        const char* name;
        float width;
        std::vector<std::string> lines;
    };
    // Each host part is 31 units and the separator 5, so one line needs 67. That fits in 100, not
    // in 40, where each part takes its own line. At 10 no part fits, yet none is split.
    const Case cases[] = {
        {"wide: one line as before",
         100,
         {"Game game.quorvale.example:7001  •  Chat chat.quorvale.example:7002"}},
        {"narrow: a host a line", 40, {"Game game.quorvale.example:7001", "Chat chat.quorvale.example:7002"}},
        {"too narrow for a host: still whole, to be cut",
         10,
         {"Game game.quorvale.example:7001", "Chat chat.quorvale.example:7002"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::pack_parts(rows[0], "  •  ", c.width, chars), c.lines);
    }
    // At a wide width, the packed second row equals the second line of server_box_lines.
    EXPECT_EQ(ui::pack_parts(rows[1], "  •  ", 100, chars)[0], ui::server_box_lines(s)[1])
        << "a wide box reads as the two lines always did";
}
