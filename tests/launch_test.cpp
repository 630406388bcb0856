/*
 * Tests for the code that starts the game client: how parse_resolution reads a resolution, the
 * fixed order of client_arguments, the errors launch_client reports, a real start, and the text
 * outcome of run_play. For a real start, a recorder program is copied in as the client. It writes
 * its pid, working directory, a descriptor count and its arguments to a record file, which
 * wait_for_record parses. sample_session supplies known values, and expected_args rebuilds the
 * argument list that the results are compared against. Tests that start the recorder wait for its
 * record, not for the process.
 */
#include "core/launch/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/platform/platform.hpp"
#include "support/launch_record.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::GameSessionResponse;
using core::LauncherConfig;
using core::LauncherError;
using testsupport::record_args_program;
using testsupport::TempDir;

namespace {

// Every value is distinct so that a swapped argument shows up; launch_args holds a marker that
// expected_args never includes, so each equality check also proves launch_args is not passed to
// the client.
GameSessionResponse sample_session() {
    GameSessionResponse s;
    s.sid = "sid-0001";
    s.rootkey = "rootkey-abc";
    s.uid = 42;
    s.accid = 4242;
    s.game_host = "10.0.0.5";
    s.game_port = 7001;
    s.chat_host = "10.0.0.6";
    s.chat_port = 7002;
    s.instance_id = "eu-1";
    s.launch_args = {"-should-not-appear"};
    return s;
}

// Builds the 25 arguments in the launcher's order and appends -fullscreen as the 26th when asked;
// width and height come in as text so cases can state the 1280 and 720 fallback directly.
std::vector<std::string> expected_args(const GameSessionResponse& s, const std::string& w,
                                       const std::string& h, const std::string& language, bool fullscreen) {
    std::vector<std::string> args{"-ip",
                                  s.game_host + ":" + std::to_string(s.game_port),
                                  "-vtca",
                                  s.chat_host,
                                  "-vtcp",
                                  std::to_string(s.chat_port),
                                  "-rootkey",
                                  s.rootkey,
                                  "-uid",
                                  std::to_string(s.uid),
                                  "-accid",
                                  std::to_string(s.accid),
                                  "-sid",
                                  s.sid,
                                  "-w",
                                  w,
                                  "-h",
                                  h,
                                  "-language",
                                  language,
                                  "-serverlanguage",
                                  language,
                                  "-instanceid",
                                  s.instance_id,
                                  "-standalone"};
    if (fullscreen)
        args.push_back("-fullscreen");
    return args;
}

// Holds the first three record entries and then every remaining entry as an argument.
struct LaunchRecord {
    std::string pid;
    std::string cwd;
    std::string fds;
    std::vector<std::string> args;
};

// Waits for the started program's record, which it renames into place when complete.
std::optional<LaunchRecord> wait_for_record(const fs::path& file) {
    auto entries = testsupport::wait_for_record(file);
    // A missing record, or one with fewer than three entries, counts as no record.
    if (!entries || entries->size() < 3)
        return std::nullopt;
    // Each of the first three entries loses its first four characters, leaving the value after its
    // label.
    LaunchRecord r{(*entries)[0].substr(4), (*entries)[1].substr(4), (*entries)[2].substr(4), {}};
    r.args.assign(entries->begin() + 3, entries->end());
    return r;
}

// A game folder whose name has spaces, holding the recorder as the client.
struct GameFolder {
    TempDir temp;
    // Declared after temp, so temp already exists when this initialiser runs.
    fs::path dir = temp / "My Game Folder";
    GameFolder() {
        fs::create_directories(dir);
        // The recorder takes the client's name, and the chmod below leaves it not executable; the
        // start tests still expect launch_client to succeed with it.
        fs::copy_file(record_args_program(), dir / core::client_executable_name);
#ifndef _WIN32
        // Like a downloaded game file: no execute permission.
        ::chmod((dir / core::client_executable_name).c_str(), 0644);
#endif
    }
};

}  // namespace

// Both numbers must lie between 640x480 and 7680x4320 inclusive, an upper-case X and blanks are
// accepted, and a third part is ignored; anything else falls back to 1280x720, e.g. 639x480 or
// -800x600.
TEST(ParseResolution, AcceptsOnlyReadablePairsWithinTheLimits) {
    struct Case {
        const char* text;
        std::uint32_t width, height;
    } cases[] = {
        {"1920X1080", 1920, 1080},
        {" 1600 x 900 ", 1600, 900},
        {"1920x1080x60", 1920, 1080},
        {"8000x4000", 1280, 720},
        {"600x400", 1280, 720},
        {"1920", 1280, 720},
        {"abc", 1280, 720},
        {"", 1280, 720},
        {"640x480", 640, 480},
        {"7680x4320", 7680, 4320},
        {"+800x+600", 800, 600},
        {"639x480", 1280, 720},
        {"640x479", 1280, 720},
        {"7681x4320", 1280, 720},
        {"7680x4321", 1280, 720},
        {"x", 1280, 720},
        {"-800x600", 1280, 720},
        {"800.0x600", 1280, 720},
        {"4294968096x600", 1280, 720},  // wraps to 800 if read as 32 bits without a range check
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("resolution '") + c.text + "'");
        EXPECT_EQ(core::parse_resolution(c.text), (core::Resolution{c.width, c.height}));
    }
}

// With the default window setting there is no -fullscreen, so the list is exactly 25 entries.
TEST(ClientArguments, AreTheFixedListInOrder) {
    const auto session = sample_session();
    LauncherConfig config;
    config.resolution = "1920x1080";
    config.language = "en";
    const std::vector<std::string> want{
        "-ip",         "10.0.0.5:7001", "-vtca", "10.0.0.6",   "-vtcp",     "7002", "-rootkey",
        "rootkey-abc", "-uid",          "42",    "-accid",     "4242",      "-sid", "sid-0001",
        "-w",          "1920",          "-h",    "1080",       "-language", "en",   "-serverlanguage",
        "en",          "-instanceid",   "eu-1",  "-standalone"};
    EXPECT_EQ(core::client_arguments(session, config), want);
    EXPECT_EQ(want.size(), 25u);
}

// Each case changes one input; the language is trimmed and falls back to "en" when empty or blank,
// and windowed false adds -fullscreen, making 26 entries.
TEST(ClientArguments, FollowTheSettingsAndTheSession) {
    struct Case {
        const char* name;
        const char* resolution;
        const char* language;
        bool windowed;
        std::int64_t uid, accid;
        const char *width, *height, *language_arg;
    } cases[] = {
        {"upper-case X", "1920X1080", "en", true, 1, 2, "1920", "1080", "en"},
        {"blanks around", " 1600 x 900 ", "en", true, 1, 2, "1600", "900", "en"},
        {"refresh rate ignored", "1920x1080x60", "en", true, 1, 2, "1920", "1080", "en"},
        {"too large", "8000x4000", "en", true, 1, 2, "1280", "720", "en"},
        {"too small", "600x400", "en", true, 1, 2, "1280", "720", "en"},
        {"no height", "1920", "en", true, 1, 2, "1280", "720", "en"},
        {"not a number", "abc", "en", true, 1, 2, "1280", "720", "en"},
        {"empty resolution", "", "en", true, 1, 2, "1280", "720", "en"},
        {"smallest", "640x480", "en", true, 1, 2, "640", "480", "en"},
        {"largest", "7680x4320", "en", true, 1, 2, "7680", "4320", "en"},
        {"plus signs", "+800x+600", "en", true, 1, 2, "800", "600", "en"},
        {"language trimmed", "1280x720", " de ", true, 1, 2, "1280", "720", "de"},
        {"empty language", "1280x720", "", true, 1, 2, "1280", "720", "en"},
        {"blank language", "1280x720", " \t ", true, 1, 2, "1280", "720", "en"},
        {"negative ids", "1280x720", "en", true, -5, -9223372036854775807 - 1, "1280", "720", "en"},
        {"fullscreen", "1280x720", "fr", false, 1, 2, "1280", "720", "fr"},
    };
    // Each case starts from a fresh session and config, so no setting from an earlier case carries
    // over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = sample_session();
        session.uid = c.uid;
        session.accid = c.accid;
        LauncherConfig config;
        config.resolution = c.resolution;
        config.language = c.language;
        config.windowed = c.windowed;
        const auto args = core::client_arguments(session, config);
        EXPECT_EQ(args, expected_args(session, c.width, c.height, c.language_arg, !c.windowed));
        EXPECT_EQ(args.size(), c.windowed ? 25u : 26u);
    }
    // The minus sign survives, including for the smallest 64-bit value.
    auto session = sample_session();
    session.uid = -5;
    // Written as a subtraction because 9223372036854775808 does not fit in a 64-bit signed
    // literal.
    session.accid = -9223372036854775807 - 1;
    const auto args = core::client_arguments(session, LauncherConfig{});
    // Index 9 is the value after -uid (index 8), and index 11 the value after -accid.
    EXPECT_EQ(args[9], "-5");
    EXPECT_EQ(args[11], "-9223372036854775808");
}

// An absent file, a directory, a dangling link and a link to a directory must all be reported as
// ClientMissing with the full client path, not as a start failure.
TEST(LaunchClient, ReportsAMissingClient) {
    TempDir temp;
    struct Case {
        const char* name;
        std::function<void(const fs::path& exe)> prepare;
    } cases[] = {
        {"absent", [](const fs::path&) {}},
        {"a directory", [](const fs::path& exe) { fs::create_directory(exe); }},
#ifndef _WIN32  // MinGW's std::filesystem cannot make links
        {"a link to nothing",
         [](const fs::path& exe) { fs::create_symlink(exe.parent_path() / "gone", exe); }},
        {"a link to a directory",
         [](const fs::path& exe) {
             fs::create_directory(exe.parent_path() / "sub");
             fs::create_directory_symlink(exe.parent_path() / "sub", exe);
         }},
#endif
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder so one case's leftover file or link cannot affect the
        // next.
        const fs::path dir = temp / ("game " + std::to_string(n++));
        fs::create_directories(dir);
        const fs::path exe = dir / "tho_client.exe";
        c.prepare(exe);
        auto pid = core::launch_client(dir, sample_session(), LauncherConfig{});
        ASSERT_FALSE(pid);
        EXPECT_TRUE(pid.error().is<LauncherError::ClientMissing>());
        EXPECT_EQ(pid.error().display(), "client executable missing: " + exe.string());
    }
}

// An existing file that cannot be run is an Io error, which keeps it apart from ClientMissing.
TEST(LaunchClient, AClientThatCannotBeStartedIsAnIoError) {
    TempDir temp;
    testsupport::write_file(temp / "tho_client.exe", "not a program");
#ifndef _WIN32
    ::chmod((temp / "tho_client.exe").c_str(), 0644);
#endif
    auto pid = core::launch_client(temp.path(), sample_session(), LauncherConfig{});
    ASSERT_FALSE(pid);
    EXPECT_TRUE(pid.error().is<LauncherError::Io>()) << pid.error().display();
}

TEST(LaunchClient, StartsTheClientInAFolderWithSpacesWithEachArgumentVerbatim) {
    GameFolder game;
    auto session = sample_session();
    // Values a shell or a naive command line would split or interpret.
    session.sid = "a\" -x";
    session.rootkey = "key with spaces; rm -rf ~ $(id) `id`";
    session.game_host = "";
    session.instance_id = "trailing backslash\\";
    LauncherConfig config;
    config.windowed = false;
    auto pid = core::launch_client(game.dir, session, config);
    ASSERT_TRUE(pid) << pid.error().display();

    auto record = wait_for_record(game.dir / "launch-record");
    ASSERT_TRUE(record) << "the client never wrote its record";
    EXPECT_EQ(record->pid, std::to_string(pid->pid()));
    // Compared with the canonical folder so that links in the temporary path do not cause a
    // mismatch.
    EXPECT_EQ(fs::path(record->cwd), fs::canonical(game.dir));
    EXPECT_EQ(record->args, core::client_arguments(session, config));
    // A descriptor count of "0" means the client received nothing beyond the standard streams.
    EXPECT_EQ(record->fds, "0") << "the client inherited more than the standard streams";
}

TEST(LaunchClient, AValueWithANulStartsNothingAndNamesOnlyTheArgument) {
    // A NUL would cut the argument short here (and the whole command line on
    // Windows), while the start still looked successful.
    const std::string value("secret\0tail", 11);
    struct Case {
        const char* name;
        std::function<void(GameSessionResponse&, LauncherConfig&)> set;
        const char* argument;
    } cases[] = {
        {"sid", [&](GameSessionResponse& s, LauncherConfig&) { s.sid = value; }, "-sid"},
        {"rootkey", [&](GameSessionResponse& s, LauncherConfig&) { s.rootkey = value; }, "-rootkey"},
        {"game host", [&](GameSessionResponse& s, LauncherConfig&) { s.game_host = value; }, "-ip"},
        {"chat host", [&](GameSessionResponse& s, LauncherConfig&) { s.chat_host = value; }, "-vtca"},
        {"instance", [&](GameSessionResponse& s, LauncherConfig&) { s.instance_id = value; }, "-instanceid"},
        {"language setting", [&](GameSessionResponse&, LauncherConfig& c) { c.language = value; },
         "-language"},
    };
    GameFolder game;
    // Each case puts the NUL into one field; the error must name only that field's argument, and
    // neither part of the value may appear in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = sample_session();
        LauncherConfig config;
        c.set(session, config);
        auto pid = core::launch_client(game.dir, session, config);
        // The message is built only when the assertion fails, that is, when pid holds a started
        // process.
        ASSERT_FALSE(pid) << "started as pid " << pid->pid();
        EXPECT_TRUE(pid.error().is<LauncherError::Io>());
        EXPECT_EQ(pid.error().display(),
                  std::string("io error: the value of ") + c.argument + " contains a NUL character");
        EXPECT_EQ(pid.error().display().find("secret"), std::string::npos);
        EXPECT_EQ(pid.error().display().find("tail"), std::string::npos);
    }
    // Through the play task the player sees the same text, and no client ran.
    auto session_with_nul = [&](core::ApiClient&, const std::string&) -> core::Result<GameSessionResponse> {
        auto s = sample_session();
        s.sid = value;
        return s;
    };
    // The injected callback supplies the session with the NUL in sid, so the failure comes from
    // the launch step.
    auto outcome = core::run_play("http://127.0.0.1:9", "t", game.dir, LauncherConfig{}, session_with_nul);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "io error: the value of -sid contains a NUL character");
    // Gives a wrongly started client time to write its record before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(game.dir / "launch-record"));
}

TEST(RunPlay, ReportsTheRunningGameOrTheErrorText) {
    GameFolder game;
    std::string seen_token, seen_base;
    auto session_ok = [&](core::ApiClient& client,
                          const std::string& token) -> core::Result<GameSessionResponse> {
        seen_token = token;
        seen_base = client.base_url();
        return sample_session();
    };
    // The base URL reaches the callback trimmed and without its trailing slash, while the token
    // arrives unchanged, space included.
    auto outcome = core::run_play(" http://127.0.0.1:9/ ", "tok en", game.dir, LauncherConfig{}, session_ok);
    EXPECT_FALSE(outcome.is_error) << outcome.text;
    EXPECT_EQ(seen_token, "tok en");
    EXPECT_EQ(seen_base, "http://127.0.0.1:9");
    auto record = wait_for_record(game.dir / "launch-record");
    ASSERT_TRUE(record);
    // The success text carries the pid the recorder wrote and the game host and port from the
    // session.
    EXPECT_EQ(outcome.text, "Game running (PID " + record->pid + ") \xE2\x80\x94 connected to 10.0.0.5:7001");

    // A refused session starts nothing.
    fs::remove(game.dir / "launch-record");
    auto refused = [](core::ApiClient&, const std::string&) -> core::Result<GameSessionResponse> {
        return core::fail(LauncherError::server(401, "invalid token"));
    };
    // The session callback's server error becomes the outcome text as displayed, and the client is
    // not started.
    outcome = core::run_play("http://127.0.0.1:9", "t", game.dir, LauncherConfig{}, refused);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "server error (401): invalid token");

    // A missing client is reported with its full path.
    TempDir empty;
    // The empty folder has no client, so the error names the full path where the client was
    // expected.
    outcome = core::run_play("http://127.0.0.1:9", "t", empty.path(), LauncherConfig{}, session_ok);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "client executable missing: " + (empty.path() / "tho_client.exe").string());
    EXPECT_FALSE(fs::exists(game.dir / "launch-record"));
}
