/*
 * Tests the launcher's TOML settings through load_config and save_config. Loading gives all
 * defaults for a file that fails to parse, has a wrong type on a known key, or cannot be read,
 * while a bad download limit on its own reads as 0 and keeps the other keys. Saving writes the
 * keys in a fixed order, leaves out absent optional keys and a zero limit, leaves the file at mode
 * 0600 with no .tmp sibling, and writes through symbolic links to their target. Failed saves
 * return an error and leave the old file as it was.
 */
#include "core/settings/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

#include "core/base/text.hpp"
#include "support/temp_dir.hpp"

using core::LauncherConfig;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Starts from a default-constructed LauncherConfig and applies `change`, so each expected value
// reads as the defaults plus what differs.
LauncherConfig with(std::function<void(LauncherConfig&)> change) {
    LauncherConfig c;
    change(c);
    return c;
}

}  // namespace

TEST(LauncherConfig, LoadingMapsKnownKeysAndFallsBackToDefaults) {
    struct Case {
        const char* name;
        std::string file;
        LauncherConfig expected;
    };
    // The UTF-8 byte order mark; a file that starts with it must still parse.
    const std::string bom = "\xEF\xBB\xBF";
    // Loading is all or nothing: one wrong type, one duplicate key or one unparsable byte anywhere
    // gives LauncherConfig{}. Only unknown top-level keys are skipped, and keys under any section
    // count as unknown.
    const Case cases[] = {
        {"one key, rest default", "language = \"de\"\n", with([](auto& c) { c.language = "de"; })},
        {"wrong type anywhere gives all defaults", "language = \"de\"\nwindowed = \"no\"\n", {}},
        {"number for a text key", "language = 5\n", {}},
        {"table for game_dir", "[game_dir]\nx = 1\n", {}},
        {"unknown key ignored", "theme = \"dark\"\nresolution = \"1920x1080\"\n",
         with([](auto& c) { c.resolution = "1920x1080"; })},
        {"empty file", "", {}},
        {"byte order mark accepted", bom + "language = \"fr\"\nwindowed = false\n", with([](auto& c) {
             c.language = "fr";
             c.windowed = false;
         })},
        {"keys under a section are unknown", "[launcher]\nlanguage = \"de\"\n", {}},
        {"duplicate key is invalid TOML", "language = \"de\"\nlanguage = \"fr\"\n", {}},
        {"not TOML", "this is = = not toml\n", {}},
        {"invalid UTF-8", "language = \"\xFF\"\n", {}},
        {"binary", std::string("\0\1\2\3", 4), {}},
        {"literal strings and all keys",
         "server_url = 'http://127.0.0.1:8080'\ngame_dir = '/opt/game'\nlanguage = 'ru'\nresolution = "
         "'800x600'\n"
         "windowed = false\nremember_login = false\nauto_update_launcher = false\nsaved_username = 'bob'\n"
         "saved_token = 'tok'\nfolder_notice_seen = '0123abcd'\n",
         with([](auto& c) {
             c.server_url = "http://127.0.0.1:8080";
             c.game_dir = "/opt/game";
             c.language = "ru";
             c.resolution = "800x600";
             c.windowed = c.remember_login = c.auto_update_launcher = false;
             c.saved_username = "bob";
             c.saved_token = "tok";
             c.folder_notice_seen = "0123abcd";
         })},
        {"a closed notice that is not text", "folder_notice_seen = 5\n", {}},
    };
    // Every case rewrites the same path, so each load sees only that case's text.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "veyl-launcher.toml", c.file);
        EXPECT_EQ(core::load_config(dir / "veyl-launcher.toml"), c.expected);
    }
    // A missing file is not an error; it loads as defaults.
    EXPECT_EQ(core::load_config(dir / "missing.toml"), LauncherConfig{});
}

TEST(LauncherConfig, AHostileDownloadLimitReadsAsUnlimitedAndKeepsTheRest) {
    struct Case {
        const char* name;
        const char* value;
        std::uint32_t expected;
    };
    // The limit is the one exception to all or nothing: a value that is not an integer, is
    // negative, or is above max_download_limit_kib_per_sec reads as 0 (unlimited); 1 is raised to
    // min_download_limit_kib_per_sec; the keys around it still load.
    const Case cases[] = {
        {"whole number", "2048", 2048},
        {"zero", "0", 0},
        {"below the smallest is raised to it", "1", core::min_download_limit_kib_per_sec},
        {"largest allowed", "1048576", core::max_download_limit_kib_per_sec},
        {"negative", "-5", 0},
        {"just above the largest", "1048577", 0},
        {"huge", "9223372036854775807", 0},
        {"text", "\"fast\"", 0},
        {"fraction", "2.5", 0},
        {"table", "{ x = 1 }", 0},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "veyl-launcher.toml",
                   std::string("language = \"de\"\ndownload_limit_kib_per_sec = ") + c.value +
                       "\nwindowed = false\n");
        // The language and windowed keys on either side must survive whatever the limit line held.
        EXPECT_EQ(core::load_config(dir / "veyl-launcher.toml"), with([&](auto& l) {
                      l.language = "de";
                      l.windowed = false;
                      l.download_limit_kib_per_sec = c.expected;
                  }));
    }
}

TEST(LauncherConfig, ADownloadLimitSurvivesASaveAndOnlyALimitIsWritten) {
    TempDir dir;
    auto path = dir / "veyl-launcher.toml";
    LauncherConfig config;
    config.download_limit_kib_per_sec = 5120;
    ASSERT_TRUE(core::save_config(config, path));
    // A nonzero limit appears as its own line, with the same key name the loader reads.
    EXPECT_NE(read_file(path).find("\ndownload_limit_kib_per_sec = 5120\n"), std::string::npos);
    EXPECT_EQ(core::load_config(path), config);
    // Unlimited writes the file exactly as launchers without the setting did.
    config.download_limit_kib_per_sec = 0;
    ASSERT_TRUE(core::save_config(config, path));
    EXPECT_EQ(read_file(path).find("download_limit"), std::string::npos);
}

TEST(LauncherConfig, AFileThatCannotBeReadGivesTheDefaults) {
    TempDir dir;
    // A folder opens for reading on Linux; only the first read fails.
    std::filesystem::create_directories(dir / "veyl-launcher.toml" / "inside");
    EXPECT_EQ(core::load_config(dir / "veyl-launcher.toml"), LauncherConfig{});
#ifndef _WIN32  // Windows has no named pipes in the file system
    // load_config returns a plain LauncherConfig rather than a result, so a pipe it cannot read as
    // a file also shows only as the defaults.
    ASSERT_EQ(::mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
    EXPECT_EQ(core::load_config(dir / "pipe.toml"), LauncherConfig{});
#endif
}

TEST(LauncherConfig, SavedFileHoldsTheKeysInOrderAndRoundTrips) {
    TempDir dir;
    // The "sub" folder does not exist yet, so save_config has to create the missing parent
    // folders.
    auto path = dir / "sub" / "veyl-launcher.toml";
    LauncherConfig config;
    config.saved_username = "bob";
    config.saved_token = "t\"o\\k\n";
    config.folder_notice_seen = "0123abcd";
    ASSERT_TRUE(core::save_config(config, path));
    // The default values come first in a fixed order: the server origin, "./spiel", "en",
    // "1280x720" and three true flags. The saved_ keys and folder_notice_seen follow only because
    // this config sets them.
    EXPECT_EQ(read_file(path), std::string("server_url = \"") + core::default_server_origin +
                                   "\"\n"
                                   "game_dir = \"./spiel\"\n"
                                   "language = \"en\"\n"
                                   "resolution = \"1280x720\"\n"
                                   "windowed = true\n"
                                   "remember_login = true\n"
                                   "auto_update_launcher = true\n"
                                   "saved_username = \"bob\"\n"
                                   "saved_token = \"t\\\"o\\\\k\\n\"\n"
                                   "folder_notice_seen = \"0123abcd\"\n");
    EXPECT_EQ(core::load_config(path), config);

    // Absent optionals are left out; unknown keys of a hand-edited file are dropped.
    write_file(path, "theme = \"dark\"\nlanguage = \"de\"\n");
    auto loaded = core::load_config(path);
    ASSERT_TRUE(core::save_config(loaded, path));
    auto text = read_file(path);
    EXPECT_EQ(text.find("theme"), std::string::npos);
    // Optional keys absent from the loaded file stay absent on save; no empty saved_ line is
    // written.
    EXPECT_EQ(text.find("saved_"), std::string::npos);
    EXPECT_NE(text.find("language = \"de\"\n"), std::string::npos);
}

TEST(LauncherConfig, FileIsPrivateAndWrittenAtomically) {
    TempDir dir;
    auto path = dir / "veyl-launcher.toml";
    write_file(path, "language = \"de\"\n");
#ifndef _WIN32
    ::chmod(path.c_str(), 0644);
#endif
    LauncherConfig config;
    config.saved_token = "secret";
    ASSERT_TRUE(core::save_config(config, path));
#ifndef _WIN32
    // Windows has no mode bits; windows_test checks the access list there.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Owner read and write only, since the file holds saved_token.
    EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
    // After a successful save, no sibling named after the file with ".tmp" may remain.
    EXPECT_FALSE(std::filesystem::exists(dir / "veyl-launcher.toml.tmp"));
}

#ifndef _WIN32  // MinGW's std::filesystem cannot make links
TEST(LauncherConfig, ALinkedSettingsFileIsSavedThroughToItsTarget) {
    // A player keeps the settings elsewhere and links them beside the launcher.
    // Replacing the link would leave the old token in the file it points to.
    struct Case {
        const char* name;
        // Builds one link layout leading from `link` to `target`.
        std::function<void(const std::filesystem::path& link, const std::filesystem::path& target)> make;
    };
    const Case cases[] = {
        {"absolute link",
         [](const auto& link, const auto& target) { std::filesystem::create_symlink(target, link); }},
        {"relative link",
         [](const auto& link, const auto&) {
             // A relative target is resolved against the link's own folder, so the save must
             // follow it from there and not from the working folder.
             std::filesystem::create_symlink("elsewhere/settings.toml", link);
         }},
        {"chain of links",
         [](const auto& link, const auto& target) {
             std::filesystem::create_symlink(target, link.parent_path() / "middle.toml");
             // Two hops: veyl-launcher.toml → middle.toml → the target; the save must follow both.
             std::filesystem::create_symlink("middle.toml", link);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto target = dir / "elsewhere" / "settings.toml";
        write_file(target, "saved_token = \"old-secret\"\n");
        const auto link = dir / "veyl-launcher.toml";
        c.make(link, target);

        LauncherConfig config;
        config.saved_token = "new-secret";
        ASSERT_TRUE(core::save_config(config, link));
        // The link itself stays a link; the new text must land in the file it finally points to.
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        const std::string text = read_file(target);
        EXPECT_NE(text.find("new-secret"), std::string::npos);
        EXPECT_EQ(text.find("old-secret"), std::string::npos);
        EXPECT_EQ(core::load_config(link).saved_token, "new-secret");
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mode rule applies to the real file behind the link.
        EXPECT_EQ(st.st_mode & 0777, 0600);
        EXPECT_FALSE(std::filesystem::exists(dir / "veyl-launcher.toml.tmp"));
        // No temporary file may remain beside the link or beside the target.
        EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "settings.toml.tmp"));
    }
}
#endif

TEST(LauncherConfig, SaveFailuresLeaveTheOldFile) {
    TempDir dir;
    // A folder cannot be created where a file stands.
    write_file(dir / "blocker", "x");
    // The parent path passes through a regular file, so the folder cannot be created; the error
    // must be of kind Io.
    auto r = core::save_config(LauncherConfig{}, dir / "blocker" / "veyl-launcher.toml");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<core::LauncherError::Io>());
    // rfind with position 0 matches only at the start, so this checks that the message starts with
    // "io error: ".
    EXPECT_EQ(r.error().display().rfind("io error: ", 0), 0u);

    // The target is a folder: the rename fails and nothing half-written is left.
    std::filesystem::create_directory(dir / "taken");
    write_file(dir / "taken" / "keep", "x");
    // The target path is an existing folder that is not empty.
    r = core::save_config(LauncherConfig{}, dir / "taken");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<core::LauncherError::Io>());
    EXPECT_FALSE(std::filesystem::exists(dir / "taken.tmp"));

    // A game folder that is not valid Unicode cannot be written as TOML.
    LauncherConfig bad;
#ifdef _WIN32
    bad.game_dir = std::filesystem::path(L"C:/games/\xD800");  // a lone surrogate
#else
    bad.game_dir = std::filesystem::path("/games/\xFF");
#endif
    write_file(dir / "veyl-launcher.toml", "language = \"de\"\n");
    // Serializing fails on the path, so the call reports a config error.
    r = core::save_config(bad, dir / "veyl-launcher.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "config error: failed to serialize config: path contains invalid UTF-8 characters");
    // The failed save leaves the existing file byte for byte as it was.
    EXPECT_EQ(read_file(dir / "veyl-launcher.toml"), "language = \"de\"\n");
}

TEST(LauncherConfig, GameDirResolution) {
    // A relative game_dir is joined to the base as written, keeping "./" without normalizing it;
    // an absolute one replaces the base, as std::filesystem's operator / does.
    EXPECT_EQ(core::resolve_game_dir("./spiel", "/base"), std::filesystem::path("/base/./spiel"));
    EXPECT_EQ(core::resolve_game_dir("/abs/game", "/base"), std::filesystem::path("/abs/game"));
    EXPECT_EQ(core::resolve_game_dir("games/x", "/base"), std::filesystem::path("/base/games/x"));
}
