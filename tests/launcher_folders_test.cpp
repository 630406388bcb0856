// Where the launcher keeps what it writes and which folders it warns about:
// the decisions as tables of facts, then the facts as this system gives them
// (the write probe on a folder that refuses writes, the environment).
#include "core/settings/launcher_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"
#include "core/settings/config.hpp"
#include "support/environment.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::FolderFacts;
using core::FolderWarning;
using testsupport::set_environment;
using testsupport::TempDir;

namespace {

// Tests where the launcher keeps its data and settings and which folder warnings it raises, first
// from hand-built FolderFacts, then from facts the system supplies. The facts feed data_folder,
// settings_to_read, path_is_within, folder_warnings and folder_warning_text, none of which looks
// at the system. Only the probe and gather_folder_facts look at the system, so the last two tests
// run against a temporary folder and set environment variables. facts_of fixes the launcher at
// /opt/quorvale and varies only whether that folder is writable and whether a user data root
// exists.
FolderFacts facts_of(bool writable, std::optional<fs::path> user_data = fs::path("/home/jo/.local/share")) {
    FolderFacts facts;
    facts.launcher_dir = "/opt/quorvale";
    facts.launcher_dir_writable = writable;
    facts.user_data_root = std::move(user_data);
    return facts;
}

}  // namespace

TEST(LauncherFolders, DataFolderAndTheSettingsReadAtStart) {
    // The folder used when the launcher's own folder refuses writes: the user data root joined
    // with the launcher's folder name.
    const fs::path moved = fs::path("/home/jo/.local/share") / core::user_data_folder_name;
    struct Case {
        const char* name;
        FolderFacts facts;
        // Whether a settings file already exists in the user data folder and beside the launcher,
        // in that order.
        bool data_settings, launcher_settings;
        fs::path data, settings;
    };
    // A writable launcher folder always reads its own settings. A read-only one prefers the user
    // data folder's settings and falls back to the launcher's only when the data folder has none.
    // With neither file it names the data folder, where new settings will go.
    const Case cases[] = {
        {"a folder of the player's own", facts_of(true), false, true, "/opt/quorvale",
         fs::path("/opt/quorvale") / core::config_file_name},
        {"read-only: the user's data folder", facts_of(false), true, true, moved,
         moved / core::config_file_name},
        {"read-only, first start there: the settings beside the launcher", facts_of(false), false, true,
         moved, fs::path("/opt/quorvale") / core::config_file_name},
        {"read-only, no settings anywhere", facts_of(false), false, false, moved,
         moved / core::config_file_name},
        {"read-only and no user data folder: nothing better", facts_of(false, std::nullopt), false, true,
         "/opt/quorvale", fs::path("/opt/quorvale") / core::config_file_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::data_folder(c.facts), c.data);
        // settings_to_read gets the same facts as data_folder, so a row's expected data folder
        // also shows where a first-start settings file is looked for.
        EXPECT_EQ(core::settings_to_read(c.facts, c.data_settings, c.launcher_settings), c.settings);
    }
}

TEST(LauncherFolders, PathsWithinFolders) {
    struct Case {
        const char* inner;
        const char* outer;
        bool ignore_case, within;
    };
    // Containment is checked by whole components after lexical normalisation. A trailing slash is
    // ignored, and a path counts as within itself. ".." that climbs out of the outer folder ends
    // containment, as in the /home/jo/OneDrive/../spiel row. Case differences, including non-ASCII
    // letters, count only with ignore_case.
    const Case cases[] = {
        {"/home/jo/OneDrive/Games/spiel", "/home/jo/OneDrive", false, true},
        {"/home/jo/OneDrive", "/home/jo/OneDrive/", false, true},
        {"/home/jo/OneDriveBackup/spiel", "/home/jo/OneDrive", false,
         false},  // a longer name is another folder
        {"/home/jo/onedrive/spiel", "/home/jo/OneDrive", false, false},
        {"/home/jo/onedrive/spiel", "/home/jo/OneDrive", true, true},
        {"/home/jö/ONEDRIVE/spiel", "/home/JÖ/OneDrive", true, true},
        {"/home/jo/OneDrive/../spiel", "/home/jo/OneDrive", false, false},
        {"/home/jo/./OneDrive/x/../spiel", "/home/jo/OneDrive", false, true},
        {"/home/jo", "/home/jo/OneDrive", false, false},
        {"/home/jo/spiel", "", false, false},  // an empty variable names no folder
    };
    for (const auto& c : cases) {
        // path_from_utf8 turns the UTF-8 literals into native paths, so the rows with ö compare
        // the same on Windows.
        SCOPED_TRACE(std::string(c.inner) + " in " + c.outer);
        EXPECT_EQ(
            core::path_is_within(core::path_from_utf8(c.inner), core::path_from_utf8(c.outer), c.ignore_case),
            c.within);
    }
#ifdef _WIN32
    // Both separators, any case, a drive letter in either case.
    EXPECT_TRUE(
        core::path_is_within(L"c:/users/JÖRG/onedrive/Games\\spiel", L"C:\\Users\\Jörg\\OneDrive", true));
    // A different drive letter is never within, even with ignore_case.
    EXPECT_FALSE(
        core::path_is_within(L"D:\\Users\\Jörg\\OneDrive\\spiel", L"C:\\Users\\Jörg\\OneDrive", true));
#endif
}

TEST(LauncherFolders, WarningsAndWhatTheyTellThePlayer) {
    FolderFacts base = facts_of(true);
    // Each case copies these lists and changes only the launcher folder and its writability.
    base.temporary_dirs = {"/tmp", "/home/jo/AppData/Local/Temp"};
    base.onedrive_dirs = {"/home/jo/OneDrive", "/home/jo/OneDrive - Firma"};
    struct Case {
        const char* name;
        fs::path launcher_dir;
        bool writable;
        fs::path game_dir;
        std::vector<FolderWarning> expected;
    };
    // Warnings come in a fixed order: not writable, temporary, OneDrive. The temporary-folder
    // check looks at the launcher folder, and the OneDrive check looks only at the game folder.
    // That is why a launcher on a OneDrive desktop with the game elsewhere raises nothing.
    const Case cases[] = {
        {"nothing to say", "/opt/quorvale", true, "/opt/quorvale/./spiel", {}},
        {"read-only",
         "/opt/quorvale",
         false,
         "/opt/quorvale/./spiel",
         {FolderWarning::LauncherFolderNotWritable}},
        {"started from inside a ZIP",
         "/home/jo/AppData/Local/Temp/Temp1_quorvale.zip",
         true,
         "/home/jo/AppData/Local/Temp/Temp1_quorvale.zip/./spiel",
         {FolderWarning::TemporaryFolder}},
        {"the game in OneDrive",
         "/opt/quorvale",
         true,
         "/home/jo/OneDrive - Firma/Spiele/spiel",
         {FolderWarning::GameFolderInOneDrive}},
        {"a launcher on a OneDrive desktop, a game elsewhere",
         "/home/jo/OneDrive/Desktop",
         true,
         "/games/spiel",
         {}},
        {"everything at once",
         "/tmp/x",
         false,
         "/home/jo/OneDrive/spiel",
         {FolderWarning::LauncherFolderNotWritable, FolderWarning::TemporaryFolder,
          FolderWarning::GameFolderInOneDrive}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case keeps one row's changes out of the next.
        FolderFacts facts = base;
        facts.launcher_dir = c.launcher_dir;
        facts.launcher_dir_writable = c.writable;
        EXPECT_EQ(core::folder_warnings(facts, c.game_dir), c.expected);
    }

    // Each text names the place and says what to do.
    const fs::path moved = fs::path("/home/jo/.local/share") / core::user_data_folder_name;
    // The "./" stays in the expected text, so the message prints the game path exactly as it was
    // given.
    const fs::path moved_game = moved / "./spiel";
    const auto read_only =
        core::folder_warning_text(FolderWarning::LauncherFolderNotWritable, facts_of(false), moved_game);
    EXPECT_EQ(read_only, "The launcher's folder cannot be written, so its settings and log are kept in " +
                             moved.string() + " and the game in " + moved_game.string() +
                             ". Move the launcher to a folder of your own (for example Documents) to receive "
                             "updates.");
    // The sentence about the game appears only when the game lies in the moved folder. Here it
    // lies in /games, so the text leaves it out.
    const auto game_elsewhere =
        core::folder_warning_text(FolderWarning::LauncherFolderNotWritable, facts_of(false), "/games/spiel");
    EXPECT_EQ(game_elsewhere.find("the game in"), std::string::npos) << game_elsewhere;
    // Without a user data root there is nowhere to move to, and the text must say the settings
    // cannot be saved.
    const auto nowhere = core::folder_warning_text(FolderWarning::LauncherFolderNotWritable,
                                                   facts_of(false, std::nullopt), "/opt/quorvale/spiel");
    EXPECT_NE(nowhere.find("settings cannot be saved"), std::string::npos) << nowhere;
    EXPECT_NE(core::folder_warning_text(FolderWarning::TemporaryFolder, base, "/tmp/x/spiel")
                  .find("Extract the ZIP to a folder of your own"),
              std::string::npos);
    const auto onedrive =
        core::folder_warning_text(FolderWarning::GameFolderInOneDrive, base, "/home/jo/OneDrive/spiel");
    EXPECT_NE(onedrive.find("/home/jo/OneDrive/spiel"), std::string::npos) << onedrive;
    EXPECT_NE(onedrive.find("Choose a game folder outside OneDrive in SETTINGS"), std::string::npos)
        << onedrive;
}

TEST(LauncherFolders, TheWriteProbeAsksTheSystemAndLeavesNothing) {
    TempDir writable;
    // The probe must create its file and remove it again. A missing folder is reported as not
    // writable rather than created.
    ASSERT_TRUE(core::platform::probe_folder_writable(writable.path()));
    EXPECT_TRUE(fs::is_empty(writable.path())) << "the probe's file was left behind";
    EXPECT_FALSE(core::platform::probe_folder_writable(writable / "missing"));

    // The callback fills the folder before it is made read-only. When the system cannot make it
    // refuse writes, unavailable() holds the reason and the test is skipped.
    testsupport::ReadOnlyFolder read_only(
        [](const fs::path& folder) { testsupport::write_file(folder / "Quorvale-Launcher.exe", "MZ"); });
    if (read_only.unavailable())
        GTEST_SKIP() << *read_only.unavailable();
    auto probed = core::platform::probe_folder_writable(read_only.path());
    ASSERT_FALSE(probed) << "a read-only folder was written";
    EXPECT_TRUE(probed.error().is<core::LauncherError::Io>()) << probed.error().display();
    // Gathering facts runs the same probe, records its error and moves the data folder to the
    // user's data root.
    const FolderFacts facts = core::gather_folder_facts(read_only.path());
    EXPECT_FALSE(facts.launcher_dir_writable);
    EXPECT_TRUE(facts.probe_error);
    EXPECT_EQ(core::data_folder(facts), *core::platform::user_data_root() / core::user_data_folder_name);
}

TEST(LauncherFolders, FactsFromTheEnvironment) {
    TempDir dir;
    const fs::path onedrive = dir / "OneDrive - Firma";
    // Only the absolute OneDrive path is kept; the relative one names no folder and must be
    // dropped.
    set_environment("OneDriveCommercial", onedrive);
    set_environment("OneDriveConsumer", "relative/names/no/folder");
    FolderFacts facts = core::gather_folder_facts(dir.path());
    // The variables are cleared before the first ASSERT, so a failing assertion cannot leave them
    // set for later tests.
    set_environment("OneDriveCommercial", "");
    set_environment("OneDriveConsumer", "");
    EXPECT_TRUE(facts.launcher_dir_writable);
    EXPECT_EQ(facts.onedrive_dirs, std::vector<fs::path>{onedrive});
    ASSERT_TRUE(facts.user_data_root);
    EXPECT_TRUE(facts.user_data_root->is_absolute());
#ifdef _WIN32
    // The tests' own folders lie in the system's temporary folder, as a ZIP's programs do.
    EXPECT_TRUE(facts.ignore_case);
    // TempDir lives in the system's temporary folder, so every game folder here also raises
    // TemporaryFolder.
    EXPECT_EQ(core::folder_warnings(facts, dir / "spiel"),
              std::vector<FolderWarning>{FolderWarning::TemporaryFolder});
    EXPECT_EQ(
        core::folder_warnings(facts, onedrive / "spiel"),
        (std::vector<FolderWarning>{FolderWarning::TemporaryFolder, FolderWarning::GameFolderInOneDrive}));
#else
    EXPECT_TRUE(facts.temporary_dirs.empty()) << "no temporary-folder warning outside Windows";
    EXPECT_EQ(core::folder_warnings(facts, onedrive / "spiel"),
              std::vector<FolderWarning>{FolderWarning::GameFolderInOneDrive});
    // An absolute XDG_DATA_HOME is used as given. A relative one is ignored in favour of
    // ~/.local/share, and the variable is cleared afterwards.
    set_environment("XDG_DATA_HOME", dir / "data");
    EXPECT_EQ(core::platform::user_data_root(), dir / "data");
    set_environment("XDG_DATA_HOME", "not/absolute");
    EXPECT_EQ(core::platform::user_data_root(), *core::platform::home_folder() / ".local" / "share");
    set_environment("XDG_DATA_HOME", "");
#endif
}
