// Start-up as the player meets it: the real executable with its command line,
// plus the override rules as plain functions.
#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"
#include "core/settings/launcher_folders.hpp"
#include "support/read_only_folder.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

using testsupport::launcher_executable;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// A copy of the launcher in its own folder, so its settings file is the test's.
struct LauncherCopy {
    // Declared before exe because exe's initialiser reads dir, and members are initialised in
    // declaration order.
    TempDir dir;
    std::filesystem::path exe = dir / "Quorvale-Launcher";
    // copy_file without options throws if the target exists; the folder is new, so each
    // LauncherCopy starts with only the executable in it.
    LauncherCopy() { std::filesystem::copy_file(launcher_executable(), exe); }
    testsupport::ProgramOutput run(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env = {}) {
        return run_program(exe, args, env);
    }
};

// Splits text at each newline and drops the newline itself. A trailing newline adds no empty last
// entry, and a last line without one is kept. Example: "a\nb\n" gives {"a","b"}, and "a\n\nb"
// gives {"a","","b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        // When no newline remains, end is npos and substr took the rest, so pos jumps to the size
        // to end the loop.
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

}  // namespace

// One launcher copy serves every case. Each case checks the exit status, then checks that every
// listed text appears somewhere in stdout or stderr; an empty list checks nothing about that
// stream.
TEST(CommandLine, ExitStatusesAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> in_stdout, in_stderr;
    };
    // Refusals end with status 2 and accepted input with 0. For pids, 4294967295 is the largest
    // 32-bit unsigned value and is accepted, while one more is refused. " / " trimmed of spaces
    // and trailing slashes leaves an empty URL that is still accepted, whereas "--server=" is
    // refused.
    const Case cases[] = {
        {"help",
         {"--help"},
         0,
         {"Quorvale Auto-Updating Standalone Launcher (non-commercial private fan project; full credits to "
          "Vantorri "
          "GmbH)",
          "veyl-launcher", "--server SERVER", "Override the HTTP launcher/patch server URL",
          "--game-dir GAME_DIR", "Override the local game directory (defaults to ./spiel)",
          "--initial-tab INITIAL_TAB", "play,settings,credits", "Initial tab to open in the launcher UI",
          "--no-auto-update",
          "Disable automatic startup self-update (useful for headless capture or local dev testing)",
          "--check-only",
          "Validate configuration and optionally query server status without launching the GUI"},
         {}},
        {"version", {"--version"}, 0, {"0.2.0 (build ", ", commit "}, {}},
        {"tab names are case-sensitive",
         {"--initial-tab", "Settings"},
         2,
         {},
         {"play", "settings", "credits"}},
        {"pid above 32 bits", {"--after-update", "4294967296", "--check-only"}, 2, {}, {"--after-update"}},
        {"negative pid", {"--after-update", "-1", "--check-only"}, 2, {}, {}},
        {"hex pid", {"--after-update", "0x10", "--check-only"}, 2, {}, {}},
        {"unknown option", {"--bogus"}, 2, {}, {"--bogus"}},
        {"missing value", {"--server"}, 2, {}, {"--server"}},
        {"largest pid accepted",
         {"--after-update", "4294967295", "--check-only"},
         0,
         {"Quorvale Launcher v0.2.0"},
         {}},
        {"zero pid accepted", {"--after-update", "0", "--check-only"}, 0, {"Quorvale Launcher v0.2.0"}, {}},
        // Odd input never crashes: it starts normally or is refused with status 2.
        {"empty argument", {"", "--check-only"}, 2, {}, {}},
        {"stray positional", {"play", "--check-only"}, 2, {}, {}},
        {"empty server value", {"--check-only", "--server="}, 2, {}, {"--server"}},
        {"blank server value", {"--check-only", "--server", " / "}, 0, {"Server URL : \n"}, {}},
        {"invalid UTF-8 server",
         {"--server", "\xff\xfe", "--check-only"},
         0,
#ifdef _WIN32  // a Windows command line is UTF-16: the bytes arrive as U+FFFD
         {"Server URL : \xEF\xBF\xBD\xEF\xBF\xBD\n"},
#else
         {"Server URL : \xff\xfe\n"},
#endif
         {}},
        {"empty tab value", {"--initial-tab="}, 2, {}, {}},
        {"very long game folder",
#ifdef _WIN32  // a Windows command line holds at most 32767 characters
         {"--game-dir", std::string(30000, 'g'), "--check-only"},
#else
         {"--game-dir", std::string(100000, 'g'), "--check-only"},
#endif
         0,
         {"Game Dir   : "},
         {}},
        {"flag given a value", {"--check-only=yes"}, 0, {"Quorvale Launcher v0.2.0"}, {}},
    };
    LauncherCopy launcher;
    for (const auto& c : cases) {
        // All cases share one test, so the case name is attached to any failure inside the loop.
        SCOPED_TRACE(c.name);
        auto result = launcher.run(c.args);
        // Printing stderr when the status differs shows the launcher's own reason.
        EXPECT_EQ(result.exit_status, c.status) << result.err;
        for (const auto& text : c.in_stdout)
            EXPECT_NE(result.out.find(text), std::string::npos) << text;
        for (const auto& text : c.in_stderr)
            EXPECT_NE(result.err.find(text), std::string::npos) << text;
    }
    // The hidden option is not listed.
    EXPECT_EQ(launcher.run({"--help"}).out.find("--after-update"), std::string::npos);
}

// A double-click during a slow first start: the second launcher ends with a
// line instead of writing the same files; the reports are not held up.
TEST(SecondLauncher, IsRefusedWhileTheFolderIsHeld) {
    LauncherCopy launcher;
    // The test process takes the folder's instance lock, so the launcher copy finds it already
    // held.
    auto held = core::platform::claim_instance_lock(launcher.dir.path());
    ASSERT_TRUE(held && held->held());
    auto result =
        launcher.run({"--server", "http://127.0.0.1:1"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("Quorvale Launcher is already running from this folder"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err.find("cannot open the launcher window"), std::string::npos) << result.err;
    // No log file appears, so the refusal comes before the log is attached.
    EXPECT_FALSE(std::filesystem::exists(launcher.dir / "veyl-launcher.log"));
    // --check-only still succeeds while the lock is held, so the reports do not wait for it.
    EXPECT_EQ(launcher.run({"--check-only", "--server", "http://127.0.0.1:1"}).exit_status, 0);
}

TEST(CheckOnly, ReportsDefaultsWithoutWritingAnything) {
    LauncherCopy launcher;
    auto result = launcher.run({"--check-only", "--server", "http://127.0.0.1:1"});
    EXPECT_EQ(result.exit_status, 0);
    auto out = lines(result.out);
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "Quorvale Launcher v0.2.0");
    EXPECT_EQ(out[1], "Server URL : http://127.0.0.1:1");
    // The default game folder is ./spiel joined to the launcher's folder, not to the working
    // directory, and the expected text keeps the "./" segment as it is.
    EXPECT_EQ(out[2], "Game Dir   : " + (launcher.dir.path() / "./spiel").string());
    EXPECT_EQ(out[3], "Resolution : 1280x720 (windowed=true)");
    EXPECT_EQ(out[4], "Language   : en");
    // A report must not create a settings file, even when none exists yet.
    EXPECT_FALSE(std::filesystem::exists(launcher.dir / "veyl-launcher.toml"));
}

TEST(CheckOnly, ASettingsFileThatCannotBeReadGivesTheDefaults) {
    LauncherCopy launcher;
    // A directory in place of the settings file makes reading it fail; the report must then fall
    // back to the defaults.
    std::filesystem::create_directories(launcher.dir / "veyl-launcher.toml" / "inside");
    auto result = launcher.run({"--check-only", "--server", "http://127.0.0.1:1"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto out = lines(result.out);
    ASSERT_GE(out.size(), 5u) << result.out;
    EXPECT_EQ(out[2], "Game Dir   : " + (launcher.dir.path() / "./spiel").string());
    EXPECT_EQ(out[3], "Resolution : 1280x720 (windowed=true)");
    // The unreadable entry is left where it was, neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_directory(launcher.dir / "veyl-launcher.toml"));
}

// An absolute folder; on Windows "/opt/game" would be on the current drive.
#ifdef _WIN32
constexpr const char* absolute_game_dir = "D:/opt/game";
#else
constexpr const char* absolute_game_dir = "/opt/game";
#endif

TEST(CheckOnly, ReportsSettingsFileAndOverrides) {
    LauncherCopy launcher;
    write_file(launcher.dir / "veyl-launcher.toml",
               "server_url = \"http://127.0.0.1:1\"\nlanguage = \"de\"\nresolution = \"1920x1080\"\nwindowed "
               "= false\n"
               "game_dir = \"" +
                   std::string(absolute_game_dir) + "\"\n");
    // An SPDLOG_LEVEL value that names no level must not stop the report or change its status.
    auto result = launcher.run({"--check-only"}, {{"SPDLOG_LEVEL", "not-a-level!"}});
    EXPECT_EQ(result.exit_status, 0);
    auto out = lines(result.out);
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[1], "Server URL : http://127.0.0.1:1");
    // An absolute game_dir is printed unchanged, not joined to the launcher's folder.
    EXPECT_EQ(out[2], "Game Dir   : " + std::string(absolute_game_dir));
    EXPECT_EQ(out[3], "Resolution : 1920x1080 (windowed=false)");
    EXPECT_EQ(out[4], "Language   : de");

    // Command-line values win over the file. The server loses its surrounding spaces and trailing
    // slashes, and a relative --game-dir is joined to the launcher's folder.
    result = launcher.run({"--check-only", "--server", " http://127.0.0.1:2/// ", "--game-dir", "rel/dir"});
    out = lines(result.out);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[1], "Server URL : http://127.0.0.1:2");
    EXPECT_EQ(out[2], "Game Dir   : " + (launcher.dir.path() / "rel/dir").string());
}

TEST(Overrides, NormaliseServerAndRecordStartupArguments) {
    launcher::CliArgs cli;
    cli.server = " https://example.test/// ";
    cli.game_dir = std::filesystem::path("my games/spiel");
    cli.no_auto_update = true;
    core::LauncherConfig config;
    // Only --server and --game-dir come back, with the server normalised; --no-auto-update changes
    // the config but is not in the returned list.
    auto args = launcher::apply_overrides(cli, config);
    EXPECT_EQ(args,
              (std::vector<std::string>{"--server", "https://example.test", "--game-dir", "my games/spiel"}));
    EXPECT_EQ(config.server_url, "https://example.test");
    EXPECT_EQ(config.game_dir, std::filesystem::path("my games/spiel"));
    EXPECT_FALSE(config.auto_update_launcher);

    // Nothing given: nothing changes and nothing is carried over.
    core::LauncherConfig untouched;
    // Empty CliArgs return an empty list and leave a default config equal to a fresh one.
    EXPECT_TRUE(launcher::apply_overrides(launcher::CliArgs{}, untouched).empty());
    EXPECT_EQ(untouched, core::LauncherConfig{});
}

TEST(Overrides, ParserMapsTabsAndFlags) {
    // A CliArgs alternative in the returned variant means parsing succeeded.
    auto parsed =
        launcher::parse_command_line({"--initial-tab", "credits", "--no-auto-update", "--after-update", "7"});
    ASSERT_TRUE(std::holds_alternative<launcher::CliArgs>(parsed));
    const auto& cli = std::get<launcher::CliArgs>(parsed);
    EXPECT_EQ(cli.initial_tab, core::Tab::Credits);
    EXPECT_TRUE(cli.no_auto_update);
    EXPECT_EQ(cli.after_update_pid, 7u);
    // Flags that were not given stay false.
    EXPECT_FALSE(cli.check_only);
}

// A log whose name is taken by a folder: start-up says why for the credits
// card and goes on with the logger it had (standard output only).
TEST(LogFileAtStart, ALogThatCannotBeWrittenIsNamedAndTheLoggerStaysAsItWas) {
    TempDir base;
    // A directory where the log file belongs makes opening the log fail.
    std::filesystem::create_directories(base / "veyl-launcher.log");
    ui::AppStartup state;
    state.base_dir = base.path();
    // The sink count is taken first, to show that a failed attach adds no sink.
    const auto sinks_before = spdlog::default_logger()->sinks().size();
    launcher::attach_log_file(state);
    ASSERT_TRUE(state.log_file_error);
    // rfind from position 0 checks that the message starts with "io error: ".
    EXPECT_EQ(state.log_file_error->rfind("io error: ", 0), 0u) << *state.log_file_error;
    EXPECT_EQ(spdlog::default_logger()->sinks().size(), sinks_before);
    EXPECT_TRUE(std::filesystem::is_directory(base / "veyl-launcher.log"));
}

// The launcher in a folder it cannot write, as in Program Files without
// administrator rights: the settings beside it are still read, the user's data
// folder takes the settings, the log and the default game folder, and the
// reports say so without writing anything.
TEST(ReadOnlyLauncherFolder, TheUsersDataFolderTakesOver) {
    const std::filesystem::path exe_name = launcher_executable().filename();
    // The callback puts the launcher and a settings file choosing "de" into the folder; if
    // unavailable() holds a reason, the test is skipped with it.
    testsupport::ReadOnlyFolder folder([&](const std::filesystem::path& dir) {
        std::filesystem::copy_file(launcher_executable(), dir / exe_name);
        write_file(dir / core::config_file_name, "language = \"de\"\n");
    });
    if (folder.unavailable())
        GTEST_SKIP() << *folder.unavailable();
    TempDir data;
    std::map<std::string, std::string> env;
#ifdef _WIN32
    // The known folder comes from the registry of the prefix, not from the environment.
    const std::filesystem::path moved = *core::platform::user_data_root() / core::user_data_folder_name;
#else
    // Points the user data root at a temporary folder, so whatever moves there can be inspected.
    env["XDG_DATA_HOME"] = data.path().string();
    const std::filesystem::path moved = data / core::user_data_folder_name;
#endif
    const std::vector<std::string> server{"--server", "http://127.0.0.1:1"};
    // args is --check-only followed by the server; the same list is reused later with its first
    // entry swapped for --diagnose.
    auto args = server;
    args.insert(args.begin(), "--check-only");
    auto report = run_program(folder.path() / exe_name, args, env);
    EXPECT_EQ(report.exit_status, 0) << report.err;
    auto out = testsupport::lines_of(report.out);
    ASSERT_GE(out.size(), 5u) << report.out;
    // The default game folder is now under the user's data folder rather than beside the launcher.
    EXPECT_EQ(out[2], "Game Dir   : " + core::path_to_text(moved / "./spiel"));
    EXPECT_EQ(out[4], "Language   : de") << "the settings beside the launcher were not read";
    // The report writes no settings file into the user's data folder either.
    EXPECT_FALSE(std::filesystem::exists(moved / core::config_file_name));

    args[0] = "--diagnose";
    auto diagnosis = run_program(folder.path() / exe_name, args, env);
    EXPECT_EQ(diagnosis.exit_status, 0) << diagnosis.err;
    // --diagnose reports the user's data folder as the base folder and warns that the launcher's
    // own folder cannot be written.
    EXPECT_NE(diagnosis.out.find("Base Dir   : " + core::path_to_text(moved) + "\n"), std::string::npos)
        << diagnosis.out;
    EXPECT_NE(
        diagnosis.out.find("Warning    : The launcher's folder cannot be written, so its settings and log "
                           "are kept in " +
                           core::path_to_text(moved)),
        std::string::npos)
        << diagnosis.out;
}
