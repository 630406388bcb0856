/*
 * Exercises the launcher self-update against local test HTTP servers. It covers the HEAD-based
 * check for a newer build, download_and_swap and its mirror variant, the cleanup of leftovers at
 * startup, and a full run_self_update with a real restart. Most tests use UpdateFixture, which
 * plants old_build as the running executable in a temporary folder and points an ApiClient at a
 * TestServer. expect_untouched then asserts that a failure left the executable and its .new and
 * .old siblings as they were. ScriptedOps supplies file operations whose renames can be refused
 * and whose pauses are recorded instead of slept, so retry schedules are checked without waiting.
 */
#include "core/update/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/text.hpp"
#include "core/net/rate_limiter.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/settings/config.hpp"
#include "core/settings/launcher_folders.hpp"
#include "support/cancel_timing.hpp"
#include "support/hostile_server.hpp"
#include "support/launch_record.hpp"
#include "support/read_only_folder.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using core::LauncherError;
using testsupport::Reply;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

// The build of this platform, as the server publishes it.
const std::string download_path(core::launcher_download_path);

// Both builds start like executables of this platform; the foreign signature
// is the other platform's.
#ifdef _WIN32
const std::string signature = "MZ";
// The literal is split because a hex escape runs on through every following hex digit, and in
// "\x7fELF" the E would be read as part of the escape.
const std::string foreign_signature(
    "\x7f"
    "ELF",
    4);
#else
const std::string signature(
    "\x7f"
    "ELF",
    4);
const std::string foreign_signature = "MZ";
#endif
// Both builds begin with this platform's signature, so they pass the executable-header check and
// differ only in the text after it, and so in their digests.
const std::string old_build = signature + "old launcher build";
const std::string new_build = signature + "new launcher build";

// Upper-cases ASCII only, to produce digests and origins in other letters. Each byte goes through
// unsigned char because std::toupper is undefined for negative values other than EOF.
std::string upper(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A 200 octet-stream reply with the build as its body; when a case needs a digest header, it comes
// in through headers.
Reply build_reply(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Reply{.status = 200,
                 .body = std::move(body),
                 .content_type = "application/octet-stream",
                 .headers = std::move(headers)};
}

// A running launcher in a folder of its own, and the server that offers updates.
struct UpdateFixture : ::testing::Test {
    // Members are initialised in declaration order, so server and temp must come before the paths
    // and the client that are built from them.
    TestServer server;
    TempDir temp;
    // The .exe name is used on every platform; .new and .old are appended to the whole file name.
    fs::path exe = temp / "Quorvale-Launcher.exe";
    fs::path new_file = temp / "Quorvale-Launcher.exe.new";
    fs::path old_file = temp / "Quorvale-Launcher.exe.old";
    core::ApiClient client = core::ApiClient::create(server.base_url());
    // Shared by all calls in one test: downloaded_bytes and total_bytes are read back with load()
    // afterwards, and cancel is what the cancellation test raises.
    core::UpdateProgress progress;

    // Every test starts with old_build as the running executable and nothing beside it.
    void SetUp() override { testsupport::write_file(exe, old_build); }
    std::string url() const { return server.base_url() + download_path; }

    // The running executable as it was, and no leftovers beside it.
    void expect_untouched() {
        EXPECT_EQ(testsupport::read_file(exe), old_build);
        EXPECT_FALSE(fs::exists(new_file));
        EXPECT_FALSE(fs::exists(old_file));
    }
};

// File operations whose renames fail as the test says, recording every pause.
struct ScriptedOps {
    // The pauses the update asked for, in order; ops.sleep only records them, so a retry schedule
    // costs no real time.
    std::vector<std::chrono::milliseconds> pauses;
    // Counts every rename through ops, whatever the paths. It is incremented before refuse sees
    // it, so the first call is 1.
    int rename_calls = 0;
    core::UpdateFileOps ops;
    explicit ScriptedOps(std::function<bool(const fs::path& from, int call)> refuse) {
        // The lambdas capture this, so a ScriptedOps must stay where it was built while its ops
        // are used. A copy of ops would still write to the original object.
        ops.rename = [this, refuse](const fs::path& from, const fs::path& to) -> core::Result<void> {
            if (refuse(from, ++rename_calls))
                return core::fail(LauncherError::io("file is in use"));
            // A rename that is not refused really happens, replacing any existing target, so the
            // files on disk show the outcome.
            return core::platform::rename_replace(from, to);
        };
        ops.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        // The running build is renamed aside, as where it cannot get a second name (Windows).
        ops.link = nullptr;
    }
};

}  // namespace

// The built-in server origin, even with a leading blank and trailing slashes, is sent to the
// separate download origin. Any other base, including the default in upper case, gets the download
// path appended after its own trailing slash is dropped.
TEST(LauncherDownloadUrl, DefaultServerUsesTheDownloadOrigin) {
    const std::string origin = core::default_server_origin;
    EXPECT_EQ(core::launcher_download_url(core::ApiClient::create(origin)),
              std::string(core::download_origin) + download_path);
    EXPECT_EQ(core::launcher_download_url(core::ApiClient::create(" " + origin + "//")),
              std::string(core::download_origin) + download_path);
    // Anything else, even the default origin in other letters, is asked itself.
    EXPECT_EQ(core::launcher_download_url(core::ApiClient::create(upper(origin))),
              upper(origin) + download_path);
    EXPECT_EQ(core::launcher_download_url(core::ApiClient::create("http://127.0.0.1:8080/base/")),
              std::string("http://127.0.0.1:8080/base") + download_path);
}

// The check sends exactly one HEAD and no Authorization header. A remote digest is taken only from
// a successful reply whose x-launcher-sha256 header is ASCII; the header name matches in any case,
// and the value is trimmed and lower-cased. An update is offered only when both digests are known
// and differ after lower-casing, so a digest of another length also counts as new.
TEST_F(UpdateFixture, CheckReadsTheServerDigestOnlyFromAUsableAnswer) {
    const std::string remote = core::sha256_hex(new_build);
    const std::string local = core::sha256_hex(old_build);
    struct Case {
        const char* name;
        std::optional<Reply> reply;  // absent: no route, 404
        std::optional<std::string> local;
        std::optional<std::string> want_remote;
        bool want_update;
    } cases[] = {
        {"not found", std::nullopt, local, std::nullopt, false},
        {"server error", Reply{.status = 500, .headers = {{"x-launcher-sha256", remote}}}, local,
         std::nullopt, false},
        {"no header", build_reply(new_build), local, std::nullopt, false},
        {"non-ASCII in header", build_reply(new_build, {{"x-launcher-sha256", remote + "\xc3\xa9"}}), local,
         std::nullopt, false},
        {"newer build", build_reply(new_build, {{"X-Launcher-Sha256", remote}}), local, remote, true},
        {"blanks and upper case",
         build_reply(new_build, {{"x-launcher-sha256", " \t" + upper(remote) + " "}}), local, remote, true},
        {"same digest in other case", build_reply(new_build, {{"x-launcher-sha256", upper(remote)}}), remote,
         remote, false},
        {"local digest in upper case", build_reply(new_build, {{"x-launcher-sha256", remote}}), upper(remote),
         remote, false},
        {"local digest unknown", build_reply(new_build, {{"x-launcher-sha256", remote}}), std::nullopt,
         remote, false},
        {"different length", build_reply(new_build, {{"x-launcher-sha256", remote.substr(1)}}), remote,
         remote.substr(1), true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh path per case, so an earlier route never answers.
        const std::string base = "/case" + std::to_string(n++);
        if (c.reply)
            server.on("GET", base + download_path, *c.reply);
        auto case_client = core::ApiClient::create(server.base_url() + base);
        // Requests are cleared for each case, so the HEAD count and the header check see only this
        // case's traffic.
        server.clear_requests();
        const auto info = core::check_launcher_update(case_client, c.local);
        EXPECT_EQ(info.download_url, server.base_url() + base + download_path);
        EXPECT_EQ(info.remote_sha256, c.want_remote);
        // The local digest comes back lower-cased, whatever case it was given in.
        EXPECT_EQ(info.local_sha256, c.local ? std::optional(core::ascii_lower(*c.local)) : std::nullopt);
        EXPECT_EQ(info.update_available, c.want_update);
        EXPECT_EQ(server.count("HEAD", base + download_path), 1u);
        for (const auto& request : server.requests())
            EXPECT_FALSE(request.has_header("Authorization"));
    }
}

// The server is destroyed at the end of the block, so nothing serves its address and the check
// gets no HTTP answer at all.
TEST(CheckLauncherUpdate, AnUnreachableServerGivesNoDigest) {
    std::string gone;
    {
        TestServer server;
        gone = server.base_url();
    }
    auto client = core::ApiClient::create(gone);
    const auto info = core::check_launcher_update(client, std::string(64, 'a'));
    EXPECT_FALSE(info.remote_sha256);
    EXPECT_FALSE(info.update_available);
}

// Stale .old and .new files from an earlier attempt get overwritten. The header and the expected
// digest are both accepted in upper case with surrounding whitespace, including a trailing
// newline.
TEST_F(UpdateFixture, DownloadPutsTheVerifiedBuildInPlaceAndKeepsThePreviousOne) {
    const std::string digest = core::sha256_hex(new_build);
    testsupport::write_file(old_file, "stale previous build");
    testsupport::write_file(new_file, "stale partial download");
    server.on("GET", download_path,
              build_reply(new_build, {{"x-launcher-sha256", " " + upper(digest) + " "}}));

    auto swapped = core::download_and_swap(client, exe, " " + upper(digest) + "\n", progress);
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), new_build);
    EXPECT_EQ(testsupport::read_file(old_file), old_build);
    EXPECT_FALSE(fs::exists(new_file));
    EXPECT_EQ(progress.downloaded_bytes.load(), new_build.size());
    EXPECT_EQ(progress.total_bytes.load(), new_build.size());
    // Started after the restart, so it must be executable by its owner.
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Exactly one request is made: when the expected digest is given, the download sends no HEAD
    // first.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

// The first origin has nothing listening, and the liar serves bytes with the wrong digest. Both
// are passed over, and the build comes from the third origin.
TEST_F(UpdateFixture, ADeadOrLyingMirrorHandsTheBuildToTheNextOne) {
    const std::string digest = core::sha256_hex(new_build);
    TestServer liar;
    liar.on("GET", download_path, build_reply(signature + "a build with other bytes"));
    server.on("GET", download_path, build_reply(new_build));
    const std::vector<std::string> origins{testsupport::unused_local_url(), liar.base_url(),
                                           server.base_url()};

    auto swapped = core::download_and_swap_from(origins, client, exe, digest, progress, {},
                                                core::ReleaseTrust::built_in());
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), new_build);
    EXPECT_EQ(liar.count("GET", download_path), 1u);
    EXPECT_FALSE(fs::exists(new_file));

    // With no good origin left, the last one's failure is the update's, and nothing moved.
    testsupport::write_file(exe, old_build);
    // Restores the fixture's starting state after the successful swap, so that expect_untouched
    // applies to the failing run.
    fs::remove(old_file);
    server.on("GET", download_path, Reply{.status = 503, .body = "busy"});
    auto failed = core::download_and_swap_from(origins, client, exe, digest, progress, {},
                                               core::ReleaseTrust::built_in());
    ASSERT_FALSE(failed);
    // Only the last origin's failure is reported, here the 503, even though the first two origins
    // failed in other ways.
    EXPECT_EQ(failed.error().display(), "server error (503): failed to download launcher update");
    expect_untouched();
}

TEST_F(UpdateFixture, ALauncherBuildDrawsOnTheDownloadLimit) {
    const std::string big_build = new_build + std::string(1536 * 1024, 'x');
    server.on("GET", download_path, build_reply(big_build));
    // 1 << 20 is 1 MiB per second on the process-wide limiter, and big_build is 1.5 MiB plus the
    // few bytes of new_build.
    core::download_limiter().set_limit(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(big_build), progress);
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit is reset before any assertion, because a failing ASSERT would return early and
    // leave the shared limiter throttling later tests.
    core::download_limiter().set_limit(0);
    ASSERT_TRUE(swapped) << swapped.error().display();
    // 1.5 MiB at 1 MiB/s, less the bucket's quarter second of credit.
    EXPECT_GE(took, std::chrono::milliseconds(1150));
    // The 1150 ms floor leaves 100 ms of slack under the expected 1.25 s; the 5 s ceiling only
    // catches a download that drags on.
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(UpdateFixture, BadDownloadsLeaveTheRunningExecutableAlone) {
    const std::string digest = core::sha256_hex(new_build);
    const std::string other = core::sha256_hex("something else");
    // Keeps the rest of new_build but puts the other platform's signature in front, so that only
    // the header check can reject it.
    const std::string foreign_build = foreign_signature + new_build.substr(signature.size());
    struct Case {
        const char* name;
        std::optional<Reply> reply;
        std::string expected;
        std::string error;  // display text; {url}, {new} and {exe} are filled in
    } cases[] = {
        {"invalid expected digest", build_reply(new_build), digest.substr(1),
         "verification failed for {exe}: invalid expected launcher sha256"},
        {"not found", std::nullopt, digest, "server error (404): failed to download launcher update"},
        {"header disagrees", build_reply(new_build, {{"x-launcher-sha256", upper(other)}}), digest,
         "verification failed for {url}: server header sha256 (" + upper(other) +
             ") does not match expected (" + digest + ")"},
        {"empty body", build_reply("", {{"x-launcher-sha256", core::sha256_hex("")}}), core::sha256_hex(""),
         "verification failed for {new}: downloaded launcher update was empty"},
        {"not an executable of this platform", build_reply(foreign_build), core::sha256_hex(foreign_build),
         "verification failed for {new}: downloaded launcher binary has invalid executable header"},
        {"shorter than a signature", build_reply("\x7f"), core::sha256_hex("\x7f"),
         "verification failed for {new}: downloaded launcher binary has invalid executable header"},
        {"digest differs", build_reply(new_build), other,
         "verification failed for {new}: sha256 mismatch (expected " + other + ", got " + digest + ")"},
        {"unreadable header is not checked but the body is",
         build_reply(new_build, {{"x-launcher-sha256", "\xff"}}), other,
         "verification failed for {new}: sha256 mismatch (expected " + other + ", got " + digest + ")"},
    };
    // A header that disagrees is reported against the URL, before any file exists. Failures of the
    // body name the .new file. A non-ASCII header is ignored, so the body digest still decides.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer case_server;
        if (c.reply)
            case_server.on("GET", download_path, *c.reply);
        auto case_client = core::ApiClient::create(case_server.base_url());
        // The digest is checked before anything else happens; every later
        // failure also removes a leftover of an earlier attempt.
        const bool refused_at_once = c.expected.size() != 64;
        if (!refused_at_once)
            testsupport::write_file(new_file, "stale partial download");
        auto swapped = core::download_and_swap(case_client, exe, c.expected, progress);
        ASSERT_FALSE(swapped);
        std::string want = c.error;
        // Each placeholder is replaced at its first occurrence only; no message holds more than
        // one of each.
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"{url}", case_server.base_url() + download_path},
              {"{new}", new_file.string()},
              {"{exe}", exe.string()}})
            if (auto at = want.find(key); at != std::string::npos)
                want.replace(at, key.size(), value);
        EXPECT_EQ(swapped.error().display(), want);
        expect_untouched();
        if (refused_at_once) {
            EXPECT_TRUE(case_server.requests().empty());
        }
    }
}

// The server drops the connection after 1000 bytes of a body announced at its full length.
// total_bytes already holds that length, and no .old appears because the swap never began.
TEST_F(UpdateFixture, ABodyThatBreaksOffIsAnIoError) {
    const std::string body = new_build + std::string(100000, 'x');
    server.on("GET", download_path,
              Reply{.body = body, .content_type = "application/octet-stream", .drop_after = 1000});
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(body), progress);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().is<LauncherError::Io>()) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), old_build);
    EXPECT_FALSE(fs::exists(old_file));
    EXPECT_EQ(progress.total_bytes.load(), body.size());
}

// The byte count reached is parsed out of the error text. It must be above the 1000 announced and
// no more than one further 64 KiB piece, so the download stops at the first read past the
// announced length.
TEST_F(UpdateFixture, ABuildLongerThanItsAnnouncedLengthIsStoppedThere) {
    // Sent chunked, so the client's transport does not hold the body to the
    // announced length itself; 16 MiB arrive unless the download stops them.
    const std::string body = new_build + std::string(16 << 20, 'x');
    server.on("GET", download_path,
              Reply{.body = body,
                    .content_type = "application/octet-stream",
                    .headers = {{"Content-Length", "1000"}},
                    .chunked = true});
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(body), progress);
    ASSERT_FALSE(swapped) << "a build longer than announced was put in place";
    const std::string display = swapped.error().display();
    const std::string prefix =
        "verification failed for " + new_file.string() + ": size mismatch (expected 1000, got ";
    ASSERT_EQ(display.rfind(prefix, 0), 0u) << display;
    const std::uint64_t got = std::stoull(display.substr(prefix.size()));
    EXPECT_GT(got, 1000u);
    EXPECT_LE(got, 1000u + 65536u);  // at most one more piece than announced
    expect_untouched();
}

// An Io error and no .old show that the failure came before the running build was touched.
TEST_F(UpdateFixture, ANewFileThatCannotBeCreatedIsAnIoError) {
    server.on("GET", download_path, build_reply(new_build));
    // A folder with content where the download should go cannot be removed nor opened as a file.
    fs::create_directories(new_file / "in the way");
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(new_build), progress);
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(swapped.error().is<LauncherError::Io>()) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), old_build);
    EXPECT_FALSE(fs::exists(old_file));
}

// Making chunk size / 5 + 1 keeps it to five pieces, about 600 ms in all against a 300 ms
// whole-request limit. Success shows the download is bounded only by the gap between pieces.
TEST_F(UpdateFixture, ASlowDownloadIsBoundedByStallsNotByItsTotalTime) {
    // Five pieces 150 ms apart take longer than the whole-request limit.
    client = core::ApiClient::create(server.base_url(), {.total = std::chrono::milliseconds(300)});
    server.on("GET", download_path,
              Reply{.body = new_build,
                    .content_type = "application/octet-stream",
                    .chunk = new_build.size() / 5 + 1,
                    .chunk_pause = std::chrono::milliseconds(150)});
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(new_build), progress);
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), new_build);
}

// Every rename of exe is refused, giving six attempts with five pauses that grow by 150 ms each
// time, from 150 to 750, which is 2250 ms in total on a real clock.
TEST_F(UpdateFixture, ALockedExecutableIsRetriedSixTimesThenLeftInPlace) {
    server.on("GET", download_path, build_reply(new_build));
    ScriptedOps locked([&](const fs::path& from, int) { return from == exe; });
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(new_build), progress, locked.ops);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().display(), "io error: file is in use");
    EXPECT_EQ(locked.rename_calls, 6);
    using std::chrono::milliseconds;
    EXPECT_EQ(locked.pauses,
              (std::vector<milliseconds>{milliseconds(150), milliseconds(300), milliseconds(450),
                                         milliseconds(600), milliseconds(750)}));
    expect_untouched();
}

// rename_calls counts all renames, so refusing calls 1 and 2 for exe fails the first two attempts
// to move it aside. The third attempt succeeds after two pauses.
TEST_F(UpdateFixture, AnExecutableLockedForAMomentIsReplacedOnARetry) {
    server.on("GET", download_path, build_reply(new_build));
    ScriptedOps briefly([&](const fs::path& from, int call) { return from == exe && call <= 2; });
    auto swapped = core::download_and_swap(client, exe, core::sha256_hex(new_build), progress, briefly.ops);
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(briefly.pauses.size(), 2u);
    EXPECT_EQ(testsupport::read_file(exe), new_build);
    EXPECT_EQ(testsupport::read_file(old_file), old_build);
}

// With link cleared, the running build is renamed aside before the new file's rename is refused.
// expect_untouched then proves it was moved back and no .old was left.
TEST_F(UpdateFixture, ANewBuildThatCannotTakeItsPlaceRestoresThePreviousOne) {
    server.on("GET", download_path, build_reply(new_build));
    ScriptedOps refuse_new([&](const fs::path& from, int) { return from == new_file; });
    auto swapped =
        core::download_and_swap(client, exe, core::sha256_hex(new_build), progress, refuse_new.ops);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().display(), "io error: file is in use");
    expect_untouched();
}

// An older launcher still running from "{name}.old" (or a scanner holding it)
// must not fail this and every later update: the previous build takes the next
// free name, and every such name goes at the next start.
TEST_F(UpdateFixture, AHeldPreviousBuildGetsANameOfItsOwnAndGoesAtTheNextStart) {
    // A folder with content cannot be removed: stands for a file still held open.
    fs::create_directories(old_file / "held");
    // .old.7 exists, yet .old.2 is the name taken, so the next free name is the lowest free number
    // from 2, not one past the highest.
    const fs::path second = temp / "Quorvale-Launcher.exe.old.2";
    const fs::path older = temp / "Quorvale-Launcher.exe.old.7";
    testsupport::write_file(older, "an update before that");
    server.on("GET", download_path, build_reply(new_build));
    // Renamed aside, as on Windows, where a held file cannot be replaced.
    ScriptedOps windows_like([](const fs::path&, int) { return false; });
    auto swapped =
        core::download_and_swap(client, exe, core::sha256_hex(new_build), progress, windows_like.ops);
    ASSERT_TRUE(swapped) << swapped.error().display();
    EXPECT_EQ(testsupport::read_file(exe), new_build);
    EXPECT_EQ(testsupport::read_file(second), old_build);
    EXPECT_TRUE(fs::is_directory(old_file));

    // A no-op sleep lets the retries on the held .old folder finish at once. Every numbered
    // previous build is removed, and the current executable is left alone.
    core::UpdateFileOps quick;
    quick.sleep = [](std::chrono::milliseconds) {};
    core::clean_previous_binary(exe, true, quick);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_EQ(testsupport::read_file(exe), new_build);
}

// The .old folder with content is never removable, so the retries run out: three attempts with two
// pauses on a normal start, thirty with 29 after an update, each pause 150 ms. The .new leftover
// is removed in every case, and the executable is kept.
TEST(CleanPreviousBinary, RemovesLeftoversAndGivesUpQuietly) {
    struct Case {
        const char* name;
        bool after_update;
        bool old_removable;
        std::size_t want_pauses;
    } cases[] = {
        {"normal start", false, true, 0},
        {"after an update", true, true, 0},
        {"stuck, normal start: 3 attempts", false, false, 2},
        {"stuck, after an update: 30 attempts", true, false, 29},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path exe = temp / "Quorvale-Launcher.exe";
        testsupport::write_file(exe, old_build);
        testsupport::write_file(temp / "Quorvale-Launcher.exe.new", "partial");
        if (c.old_removable) {
            testsupport::write_file(temp / "Quorvale-Launcher.exe.old", old_build);
        } else {
            // A folder with content cannot be removed: stands for a file still held open.
            fs::create_directories(temp / "Quorvale-Launcher.exe.old" / "held");
        }
        std::vector<std::chrono::milliseconds> pauses;
        core::UpdateFileOps ops;
        ops.sleep = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
        core::clean_previous_binary(exe, c.after_update, ops);
        EXPECT_FALSE(fs::exists(temp / "Quorvale-Launcher.exe.new"));
        EXPECT_EQ(fs::exists(temp / "Quorvale-Launcher.exe.old"), !c.old_removable);
        EXPECT_EQ(pauses.size(), c.want_pauses);
        for (auto d : pauses)
            EXPECT_EQ(d, std::chrono::milliseconds(150));
        EXPECT_EQ(testsupport::read_file(exe), old_build);
    }
}

// Runs a copy of the real launcher with --check-only, so the cleanup is shown to run in its own
// startup. After --after-update comes a process id, here 4242. In both modes the program must exit
// with 0 and leave no stale file.
TEST(CleanPreviousBinary, RunsAtEveryStartOfTheLauncher) {
    for (bool after_update : {false, true}) {
        SCOPED_TRACE(after_update ? "after an update" : "normal start");
        TempDir temp;
        // The copy keeps the launcher's own file name, because the stale names are built from it
        // by appending .old and .new.
        const fs::path exe = temp.path() / testsupport::launcher_executable().filename();
        fs::copy_file(testsupport::launcher_executable(), exe);
        fs::path stale_old = exe, stale_new = exe;
        stale_old += ".old";
        stale_new += ".new";
        testsupport::write_file(stale_old, "previous build");
        testsupport::write_file(stale_new, "partial download");
        std::vector<std::string> args{"--check-only"};
        if (after_update)
            args.insert(args.end(), {"--after-update", "4242"});
        auto run = testsupport::run_program(exe, args, {}, temp.path());
        EXPECT_EQ(run.exit_status, 0) << run.err;
        EXPECT_FALSE(fs::exists(stale_old));
        EXPECT_FALSE(fs::exists(stale_new));
        EXPECT_TRUE(fs::exists(exe));
    }
}

// No file exists at that path, so starting it fails, and the failure is reported as an Io error.
TEST(RestartAfterUpdate, AnExecutableThatCannotStartIsAnIoError) {
    TempDir temp;
    auto started = core::restart_after_update(temp / "Quorvale-Launcher.exe", {});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().is<LauncherError::Io>());
}

// No route is set, so the server answers 404. run_self_update turns the error into text: applied
// stays false and the running build is unchanged.
TEST(SelfUpdate, AFailedDownloadReportsItsText) {
    TestServer server;
    TempDir temp;
    testsupport::write_file(temp / "Quorvale-Launcher.exe", old_build);
    core::UpdateProgress progress;
    auto outcome = core::run_self_update(server.base_url(), temp / "Quorvale-Launcher.exe",
                                         core::sha256_hex(new_build), {}, progress);
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(outcome.error_text, "server error (404): failed to download launcher update");
    EXPECT_EQ(testsupport::read_file(temp / "Quorvale-Launcher.exe"), old_build);
}

// A launcher in a folder it cannot write asks the server for nothing and tells
// the player what helps, instead of failing on the download's file.
TEST(SelfUpdate, AFolderThatCannotBeWrittenSaysWhatToDo) {
    TestServer server;
    testsupport::ReadOnlyFolder folder(
        [](const fs::path& dir) { testsupport::write_file(dir / "Quorvale-Launcher.exe", old_build); });
    // When the folder cannot be made read-only here, unavailable() holds the reason and the test
    // is skipped.
    if (folder.unavailable())
        GTEST_SKIP() << *folder.unavailable();
    core::UpdateProgress progress;
    auto outcome = core::run_self_update(server.base_url(), folder.path() / "Quorvale-Launcher.exe",
                                         core::sha256_hex(new_build), {}, progress);
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(outcome.error_text, core::unwritable_launcher_folder_text);
    // The write check comes first, so neither a HEAD nor a GET reaches the server.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(testsupport::read_file(folder.path() / "Quorvale-Launcher.exe"), old_build);
}

// The whole update for real: a copy of a small program is replaced by a second
// build served over HTTP, restarted with "--after-update", and the new process
// cleans up the previous build at its start.
TEST(SelfUpdate, ReplacesAndRestartsARealExecutable) {
    const fs::path probe = testsupport::helper_program("update_probe");
    const std::string probe_bytes = testsupport::read_file(probe);
    ASSERT_FALSE(probe_bytes.empty());
    // The second build: the same program with bytes appended, so its digest differs.
    const std::string second_build = probe_bytes + "\nsecond build marker\n";
    const std::string digest = core::sha256_hex(second_build);

    TestServer server;
    server.on("GET", download_path, build_reply(second_build, {{"x-launcher-sha256", digest}}));
    TempDir temp;
    const fs::path folder = temp / "Launcher Folder";
    fs::create_directories(folder);
    const fs::path exe = folder / "Quorvale-Launcher.exe";
    // The folder name and one startup argument both contain a blank, so the restart must pass the
    // path and the arguments through intact.
    fs::copy_file(probe, exe);

    auto client = core::ApiClient::create(server.base_url());
    const auto info = core::check_launcher_update(client, core::sha256_file_hex(exe).value());
    ASSERT_TRUE(info.update_available);

    const std::vector<std::string> startup_args{"--server", server.base_url(), "--game-dir",
                                                "my games/spiel"};
    core::UpdateProgress progress;
    auto outcome = core::run_self_update(server.base_url(), exe, *info.remote_sha256, startup_args, progress);
    ASSERT_TRUE(outcome.applied) << outcome.error_text;
    EXPECT_EQ(testsupport::read_file(exe), second_build);
    EXPECT_EQ(progress.downloaded_bytes.load(), second_build.size());

    const fs::path record_file = folder / "probe-record";
    // The restarted probe writes its record beside itself; wait_for_record returns nothing if the
    // record never appears.
    const auto entries = testsupport::wait_for_record(record_file);
    ASSERT_TRUE(entries) << "the restarted build never wrote its record";

    // The record holds the probe's path, its working directory in canonical form, and whether .old
    // and .new were gone when it looked. After that come its arguments: --after-update with this
    // test's process id, then the startup arguments unchanged.
    std::vector<std::string> want{"exe=" + exe.string(),
                                  "cwd=" + fs::canonical(folder).string(),
                                  "old=gone",
                                  "new=gone",
                                  "--after-update",
                                  std::to_string(core::platform::current_process_id())};
    want.insert(want.end(), startup_args.begin(), startup_args.end());
    EXPECT_EQ(*entries, want);
    EXPECT_FALSE(fs::exists(folder / "Quorvale-Launcher.exe.old"));
}

// A new build that cannot start (a virus scanner quarantined it, say): the
// build that ran goes back where the player's shortcut points.
TEST(SelfUpdate, ABuildThatCannotStartIsReplacedByThePreviousOne) {
    // new_build is only a signature followed by text, so it passes every check but cannot start.
    // The rollback puts old_build back, removes .new and says so in the error text.
    TestServer server;
    server.on("GET", download_path, build_reply(new_build));
    TempDir temp;
    const fs::path exe = temp / "Quorvale-Launcher.exe";
    testsupport::write_file(exe, old_build);
    core::UpdateProgress progress;
    auto outcome = core::run_self_update(server.base_url(), exe, core::sha256_hex(new_build), {}, progress);
    EXPECT_FALSE(outcome.applied);
    EXPECT_NE(outcome.error_text.find("; the previous build is back in place"), std::string::npos)
        << outcome.error_text;
    EXPECT_EQ(testsupport::read_file(exe), old_build);
    EXPECT_FALSE(fs::exists(temp / "Quorvale-Launcher.exe.new"));
}

// Catches a launcher build that only a Content-Length bounds: a chunked body
// without end filled the disk, and its partial "{name}.new" stayed.
TEST_F(UpdateFixture, AnEndlessBuildStopsAtTheCapAndLeavesNothing) {
    // Each piece is exactly 64 KiB and starts with the signature, so the stream passes the header
    // check. unit is one chunk in chunked encoding, made of its hex length, CRLF, the bytes and
    // CRLF, and EndlessServer sends it over and over.
    const std::string piece = signature + std::string((1 << 16) - signature.size(), 'x');
    std::ostringstream unit;
    unit << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    testsupport::EndlessServer endless(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
        unit.str());
    auto swapped = core::download_and_swap_from(
        {endless.base_url()}, client, exe, core::sha256_hex(new_build), progress, {}, core::ReleaseTrust{});
    ASSERT_FALSE(swapped);
    // The download stops at max_launcher_build_bytes, which the message calls 256 MiB. The 32 MiB
    // margin on unit_bytes_sent allows for bytes that were sent but never read.
    EXPECT_EQ(swapped.error().display(),
              "verification failed for " + new_file.string() + ": launcher build larger than 256 MiB");
    EXPECT_LE(progress.downloaded_bytes.load(), core::max_launcher_build_bytes);
    EXPECT_LT(endless.unit_bytes_sent(), core::max_launcher_build_bytes + (32u << 20));
    expect_untouched();
}

// Catches a self-update that sees no Cancel: a server that sends the head and
// one byte and then nothing held the task for the whole stall time-out.
TEST_F(UpdateFixture, ACancelledBuildDownloadEndsWithinASecondAndLeavesNothing) {
    // The reply sends one byte per piece with an hour between pieces, so after the first byte
    // nothing more arrives and only Cancel can end the download.
    server.on("GET", download_path,
              Reply{.body = new_build + std::string(1 << 20, 'x'),
                    .content_type = "application/octet-stream",
                    .chunk = 1,
                    .chunk_pause = std::chrono::hours(1)});
    // Cancel is raised after 500 ms. The download must end with a Cancelled error within 2 s of
    // that, far inside the stall time-out, and leave no files behind.
    auto ended = testsupport::run_cancelled_after(progress.cancel, std::chrono::milliseconds(500), [&] {
        return core::download_and_swap(client, exe, core::sha256_hex(new_build), progress, {},
                                       core::ReleaseTrust{});
    });
    ASSERT_FALSE(ended.result);
    EXPECT_TRUE(ended.result.error().is<LauncherError::Cancelled>()) << ended.result.error().display();
    EXPECT_LT(ended.lag, std::chrono::milliseconds(2000));
    expect_untouched();
}
