// The launcher killed with SIGKILL (no clean-up of any kind) at random moments
// during a synchronisation, a settings save and a self-update, then started
// again. A child program (tests/programs/kill_child.cpp) does each piece of
// work with the same core calls as the launcher's tasks, so it can be killed
// without killing the test.
//
//   QV_KILL_ROUNDS=200 QV_KILL_SEED=42 ctest --test-dir build -R Kill --output-on-failure
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "core/settings/config.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "core/update/update.hpp"
#include "support/eventually.hpp"
#include "support/fault_injection.hpp"
#include "support/gzip.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::SplitMix;
using testsupport::TempDir;
using testsupport::TestServer;

namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The sanitizer builds (Debug, instrumented hashing of every build and file) kill fewer times by default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
constexpr std::uint64_t default_rounds = 8;
#else
constexpr bool sanitized = false;
constexpr std::uint64_t default_rounds = 24;
#endif

std::uint64_t rounds() {
    return env_number("QV_KILL_ROUNDS", default_rounds);
}

std::uint64_t seed_for(const char* what) {
    static const std::uint64_t seed = env_number("QV_KILL_SEED", std::random_device{}());
    std::printf("%s: seed %llu (replay with QV_KILL_SEED=%llu)\n", what,
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return testsupport::mix_seed({seed}, what);
}

// A started kill_child.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        const std::string program = testsupport::helper_program("kill_child").string();
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~Child() {
        if (m_pid > 0 && !m_status)
            kill_now();
    }
    bool started() const { return m_pid > 0; }

    // SIGKILL; true when the child was still running (it died of the signal).
    bool kill_now() {
        ::kill(m_pid, SIGKILL);
        return wait() && WIFSIGNALED(*m_status) && WTERMSIG(*m_status) == SIGKILL;
    }
    // Waits for the end; its exit status, or -1 after a signal.
    int finish() {
        if (!wait())
            return -1;
        return WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
    }

  private:
    bool wait() {
        if (m_status)
            return true;
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return false;
        m_status = status;
        return true;
    }
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Kill moments: a quarter of them anywhere from the child's start (which then
// often falls before its first request), the rest inside the transfer, counted
// from the moment the server saw the child's first request. `window` is how
// long an undisturbed child took from that request to its end.
class KillClock {
  public:
    explicit KillClock(std::atomic<std::uint64_t>& requests) : m_requests(requests) {}
    void sleep_until_kill(SplitMix& rng, std::uint64_t requests_before, double window) {
        if (!rng.chance(0.25)) {
            eventually([&] { return m_requests.load() != requests_before; }, 20s, 200us);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(window * 1.2 * (rng.below(1000) / 1000.0)));
    }

  private:
    std::atomic<std::uint64_t>& m_requests;
};

// Temporary files of any kind the launcher writes in a folder.
std::vector<std::string> temporary_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".part") != std::string::npos || name.ends_with(".tmp") || name.ends_with(".new") ||
            name.ends_with(".old"))
            out.push_back(it->path().lexically_relative(root).generic_string());
    }
    return out;
}

}  // namespace

// Killed during downloads: what is in place stays good, and the next start
// completes the folder and leaves no temporary file.
TEST(Kill, DuringDownloadsTheNextSyncCompletesAndLeavesNoTemporaryFile) {
    SplitMix rng(seed_for("kill during downloads"));
    TestServer server;
    TempDir dir;
    const fs::path game = dir / "game";

    std::mutex mutex;
    auto files = std::make_shared<std::map<std::string, std::string>>();
    std::string manifest_gz;
    auto publish = [&] {
        std::string text;
        for (const auto& [path, bytes] : *files)
            text += core::sha256_hex(bytes) + " " + std::to_string(bytes.size()) + " 0 " + path + "\n";
        std::lock_guard lock(mutex);
        manifest_gz = testsupport::gzip(text);
    };
    const std::vector<std::string> paths{"bin/client.dll", "data/one.pak", "data/two.pak",
                                         "data/three.pak", "maps/a b.map", "small.txt"};
    auto new_bytes = [&](const std::string& path) {
        std::string out(path == "small.txt" ? 100 + rng.below(1000) : 200'000 + rng.below(600'000), '\0');
        for (auto& c : out)
            c = static_cast<char>(rng.next() >> 56);
        return out;
    };
    for (const auto& p : paths)
        (*files)[p] = new_bytes(p);
    publish();
    server.on("GET", "/api/v1/manifest.gz", [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        return Reply{.body = manifest_gz, .content_type = "application/gzip"};
    });
    // Bodies trickle in pieces so that a kill lands inside a download most of the time.
    std::atomic<std::uint64_t> file_requests{0};
    std::atomic<std::chrono::steady_clock::rep> first_request{0};
    server.on_prefix("GET", "/api/v1/files/", [&](const RecordedRequest& r) {
        if (file_requests++ == 0)
            first_request = std::chrono::steady_clock::now().time_since_epoch().count();
        std::shared_ptr<const std::map<std::string, std::string>> current;
        {
            std::lock_guard lock(mutex);
            current = files;
        }
        for (const auto& [path, bytes] : *current)
            if (r.path == "/api/v1/files/" + core::percent_encode_path(path)) {
                Reply reply = testsupport::file_range_reply(bytes, r);
                reply.chunk = 16 * 1024;
                reply.chunk_pause = 5ms;
                return reply;
            }
        return Reply{.status = 404};
    });

    // How long an undisturbed run takes bounds the random kill moments.
    auto started = std::chrono::steady_clock::now();
    {
        Child child({"sync", server.base_url(), game.string(), "0"});
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.finish(), 0);
    }
    const double full_run = seconds_since(started);
    const double window = seconds_since(
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_request.load())));
    KillClock clock(file_requests);

    std::uint64_t killed = 0, kills_with_partials = 0;
    for (std::uint64_t round = 1; round <= rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A new game version changes some files, and the player lost some.
        {
            auto next = std::make_shared<std::map<std::string, std::string>>(*files);
            for (const auto& p : paths) {
                if (rng.chance(0.5))
                    (*next)[p] = new_bytes(p);
                else if (rng.chance(0.2))
                    fs::remove(game / core::path_from_utf8(p));
            }
            std::lock_guard lock(mutex);
            files = next;
        }
        publish();
        std::map<std::string, std::optional<std::string>> before;
        for (const auto& p : paths) {
            const fs::path local = game / core::path_from_utf8(p);
            before[p] = fs::exists(local) ? std::optional(testsupport::read_file(local)) : std::nullopt;
        }

        const std::uint64_t requests_before = file_requests;
        Child child({"sync", server.base_url(), game.string(), std::to_string(round)});
        ASSERT_TRUE(child.started());
        clock.sleep_until_kill(rng, requests_before, window);
        if (child.kill_now())
            ++killed;
        if (!temporary_files(game).empty())
            ++kills_with_partials;

        // A file in place is the one before or the new one, never a mix.
        for (const auto& p : paths) {
            const fs::path local = game / core::path_from_utf8(p);
            std::optional<std::string> now =
                fs::exists(local) ? std::optional(testsupport::read_file(local)) : std::nullopt;
            EXPECT_TRUE(now == before[p] || now == files->at(p)) << p;
        }

        // The next start.
        Child next({"sync", server.base_url(), game.string(), std::to_string(round)});
        ASSERT_TRUE(next.started());
        ASSERT_EQ(next.finish(), 0);
        for (const auto& p : paths)
            EXPECT_EQ(testsupport::read_file(game / core::path_from_utf8(p)), files->at(p)) << p;
        EXPECT_EQ(core::read_installed_version(game), std::to_string(round));
        EXPECT_EQ(temporary_files(game), std::vector<std::string>{});
    }
    std::printf(
        "kill during downloads: %llu rounds, %llu kills while running (%llu left partial files), "
        "run %.2f s, of it downloads %.2f s\n",
        static_cast<unsigned long long>(rounds()), static_cast<unsigned long long>(killed),
        static_cast<unsigned long long>(kills_with_partials), full_run, window);
    EXPECT_GT(killed, 0u);
}

// Killed while saving: the file is the previous record or the new one, never a
// mix, and loads; the next save clears what the killed one left.
TEST(Kill, DuringASettingsSaveTheFileIsTheOldOrTheNewOneAndLoads) {
    SplitMix rng(seed_for("kill during settings saves"));
    TempDir dir;
    const fs::path path = dir / "veyl-launcher.toml";
    // A long token makes every save several writes long.
    const std::size_t token_length = 256 * 1024;
    core::LauncherConfig first = core::LauncherConfig::defaults();
    core::LauncherConfig second = first;
    second.language = "de";
    second.resolution = "1920x1080";
    second.saved_username = "player";
    second.saved_token = std::string(token_length, 't');
    const std::string first_text = core::render_config(first).value();
    const std::string second_text = core::render_config(second).value();
    ASSERT_TRUE(core::save_config(first, path));

    std::uint64_t killed = 0, temp_left = 0;
    std::map<std::string, int> seen;
    for (std::uint64_t round = 1; round <= rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Child child({"save", path.string(), std::to_string(token_length)});
        ASSERT_TRUE(child.started());
        // Once the saves are under way (the first one has replaced the file), a
        // random moment among them; one save takes well under a millisecond.
        std::error_code ec;
        eventually([&] { return fs::file_size(path, ec) != first_text.size(); }, 20s, 100us);
        std::this_thread::sleep_for(std::chrono::microseconds(rng.below(5000)));
        if (child.kill_now())
            ++killed;

        ASSERT_TRUE(fs::exists(path));
        const std::string text = testsupport::read_file(path);
        const bool is_first = text == first_text, is_second = text == second_text;
        EXPECT_TRUE(is_first || is_second) << "a file of " << text.size() << " bytes";
        seen[is_first ? "old" : is_second ? "new" : "mixed"]++;
        const core::LauncherConfig loaded = core::load_config(path);
        EXPECT_EQ(loaded.language, is_second ? "de" : "en");
        EXPECT_EQ(loaded.saved_token, is_second ? second.saved_token : std::nullopt);

        // The next start reads the file, and its next save replaces it cleanly.
        fs::path temp = path;
        temp += ".tmp";
        if (fs::exists(temp))
            ++temp_left;
        ASSERT_TRUE(core::save_config(first, path));
        EXPECT_EQ(testsupport::read_file(path), first_text);
        EXPECT_FALSE(fs::exists(temp));
    }
    std::printf(
        "kill during settings saves: %llu rounds, %llu kills while saving, %llu left a temporary file, "
        "file after the kill: old %d, new %d, mixed %d\n",
        static_cast<unsigned long long>(rounds()), static_cast<unsigned long long>(killed),
        static_cast<unsigned long long>(temp_left), seen["old"], seen["new"], seen["mixed"]);
    EXPECT_EQ(killed, rounds());
}

namespace {

// Two launcher builds: copies of the update probe (which runs the launcher's
// start-up clean-up) with different bytes appended, so their digests differ.
struct Builds {
    std::string a, b;
    std::map<std::string, std::string> digests;  // the two builds' SHA-256, hashed once
    Builds() {
        const std::string probe = testsupport::read_file(testsupport::helper_program("update_probe"));
        a = probe + "\nbuild A\n";
        b = probe + "\nbuild B\n";
        digests[a] = core::sha256_hex(a);
        digests[b] = core::sha256_hex(b);
    }
    const std::string& digest(const std::string& build) const { return digests.at(build); }
};

// The executable at `exe` exists, is one of the builds, and runs.
void expect_runnable(const fs::path& exe, const Builds& builds, const std::string& when) {
    ASSERT_TRUE(fs::exists(exe)) << "no launcher at its path " << when;
    const std::string bytes = testsupport::read_file(exe);
    EXPECT_TRUE(bytes == builds.a || bytes == builds.b) << "the launcher is neither build " << when;
    auto run = testsupport::run_program(exe, {"--version"});
    EXPECT_EQ(run.exit_status, 0) << "the launcher does not run " << when << ": " << run.err;
}

Reply build_reply(const std::string& bytes, const std::string& digest) {
    Reply reply{.body = bytes, .content_type = "application/octet-stream"};
    reply.headers = {{"x-launcher-sha256", digest}};
    reply.chunk = 64 * 1024;
    reply.chunk_pause = 1ms;
    return reply;
}

}  // namespace

// Killed during a self-update: the launcher's path always holds a build that
// runs, and the next start removes what the update left.
TEST(Kill, DuringASelfUpdateTheLauncherAlwaysRuns) {
    if (sanitized && !std::getenv("QV_KILL_ROUNDS"))
        GTEST_SKIP() << "every round hashes a 20 MB instrumented build several times: too slow under the "
                        "sanitizers; runs in the normal build (or set QV_KILL_ROUNDS)";
    SplitMix rng(seed_for("kill during self-updates"));
    const Builds builds;
    TestServer server;
    TempDir dir;
    const fs::path exe = dir / "Quorvale-Launcher.exe";
    testsupport::write_file(exe, builds.a);
    fs::permissions(exe, fs::perms::owner_all);
    std::mutex mutex;
    std::string serving = builds.b;
    std::atomic<std::uint64_t> downloads{0};
    std::atomic<std::chrono::steady_clock::rep> first_request{0};
    server.on("GET", std::string(core::launcher_download_path), [&](const RecordedRequest&) {
        if (downloads++ == 0)
            first_request = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard lock(mutex);
        return build_reply(serving, builds.digest(serving));
    });

    auto started = std::chrono::steady_clock::now();
    {
        Child child({"update", server.base_url(), exe.string(), builds.digest(builds.b)});
        ASSERT_TRUE(child.started());
        ASSERT_EQ(child.finish(), 0);
    }
    const double full_run = seconds_since(started);
    const double window = seconds_since(
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_request.load())));
    KillClock clock(downloads);
    expect_runnable(exe, builds, "after an undisturbed update");

    std::uint64_t killed = 0, updated = 0;
    for (std::uint64_t round = 1; round <= rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string current = testsupport::read_file(exe);
        const std::string& next = current == builds.a ? builds.b : builds.a;
        {
            std::lock_guard lock(mutex);
            serving = next;
        }
        const std::uint64_t requests_before = downloads;
        Child child({"update", server.base_url(), exe.string(), builds.digest(next)});
        ASSERT_TRUE(child.started());
        clock.sleep_until_kill(rng, requests_before, window);
        if (child.kill_now())
            ++killed;
        expect_runnable(exe, builds, "after the kill");
        if (testsupport::read_file(exe) == next)
            ++updated;

        // The next start (the restarted build may be starting as well).
        expect_runnable(exe, builds, "at the next start");
        EXPECT_FALSE(fs::exists(core::new_binary_path(exe)));
        EXPECT_FALSE(fs::exists(core::old_binary_path(exe)));
    }
    std::printf(
        "kill during self-updates: %llu rounds, %llu kills while updating, %llu found the new build, "
        "update %.2f s, of it download and swap %.2f s\n",
        static_cast<unsigned long long>(rounds()), static_cast<unsigned long long>(killed),
        static_cast<unsigned long long>(updated), full_run, window);
    EXPECT_GT(killed, 0u);
}

// The one moment random kills seldom hit: between moving the running build
// aside and putting the new one in its place.
TEST(Kill, BetweenTheTwoStepsOfTheSwapTheLauncherStillRuns) {
    const Builds builds;
    TestServer server;
    TempDir dir;
    const fs::path exe = dir / "Quorvale-Launcher.exe";
    testsupport::write_file(exe, builds.a);
    fs::permissions(exe, fs::perms::owner_all);
    server.on("GET", std::string(core::launcher_download_path),
              [&](const RecordedRequest&) { return build_reply(builds.b, builds.digest(builds.b)); });

    Child child({"update", server.base_url(), exe.string(), builds.digest(builds.b), "3000"});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return fs::exists(core::old_binary_path(exe)); }, 20s))
        << "the swap never began";
    ASSERT_TRUE(child.kill_now());
    EXPECT_EQ(testsupport::read_file(core::old_binary_path(exe)), builds.a);
    // Its start clears the previous build away.
    expect_runnable(exe, builds, "after a kill inside the swap");
    EXPECT_FALSE(fs::exists(core::old_binary_path(exe)));
}
