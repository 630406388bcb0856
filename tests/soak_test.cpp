// Fault soak of the synchronisation: many runs against the in-process server
// with random faults on every request and cancels at random moments, each
// followed by a fault-free run. After every run the folder is checked against
// what a run may leave behind.
//
//   QV_SOAK_RUNS=2000 QV_SOAK_SEED=12345 ctest --test-dir build -R Soak --output-on-failure
//
// The seed is printed; the same seed gives the same faults per request and the
// same folder changes (thread timing may still differ from run to run).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "core/sync/partials.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "support/fault_injection.hpp"
#include "support/gzip.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LauncherError;
using core::SyncPhase;
using testsupport::FaultKind;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::SplitMix;

namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

std::string random_bytes(SplitMix& rng, std::size_t size) {
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(rng.next() >> 56);
    return out;
}

// Manifest paths: nested folders, a blank, a non-ASCII name, an empty file, and
// a listed file whose name is another listed file's partial name.
const std::vector<std::string> soak_paths = {
    "client.dll", "data/one.pak", "data/sub dir/two.pak", "maps/\xC3\xA9t\xC3\xA9.map", "empty.txt",
    "extra.part", "extra"};

// Files of the player's own that no run may touch.
const std::map<std::string, std::string> user_files = {{"notes.txt", "mine"},
                                                       {"saves/slot.part.txt", "mine too"}};

std::size_t random_size(SplitMix& rng, const std::string& path) {
    if (path == "empty.txt")
        return rng.chance(0.7) ? 0 : rng.below(10);
    switch (rng.below(4)) {
        case 0:
            return rng.below(2000);
        case 1:
            return 10'000 + rng.below(50'000);
        case 2:
            return 60'000 + rng.below(140'000);
        default:
            return 200'000 + rng.below(200'000);
    }
}

// "{name}.part" (none of the soak's paths makes it a listed name).
// Where the engine gathers the bytes of `path` for the manifest of `files`.
fs::path partial_of(const std::map<std::string, std::string>& files, const std::string& path) {
    std::vector<core::ManifestEntry> entries;
    for (const auto& [p, bytes] : files)
        entries.push_back(core::ManifestEntry{"", p, bytes.size(), 0});
    const core::PartialPlan plan(entries);
    const auto at = std::distance(files.begin(), files.find(path));
    return core::path_from_utf8(plan.partial_of(static_cast<std::size_t>(at)));
}

// Every regular file below `root` (relative, "/"-separated) with its bytes; folders end in "/",
// links in " (link)".
std::map<std::string, std::optional<std::string>> snapshot(const fs::path& root) {
    std::map<std::string, std::optional<std::string>> out;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = core::path_to_text(it->path().lexically_relative(root));
        for (auto& c : rel)
            if (c == '\\')
                c = '/';
        // A link is not followed: what it points to is checked where it lies.
        if (it->is_symlink())
            out[rel + " (link)"] = std::nullopt;
        else if (it->is_directory())
            out[rel + "/"] = std::nullopt;
        else
            out[rel] = testsupport::read_file(it->path());
    }
    return out;
}

constexpr std::size_t kind_count = testsupport::fault_kind_count;

struct Tally {
    std::array<std::atomic<std::uint64_t>, kind_count> faults{};
    std::atomic<std::uint64_t> cancels{0};
    std::atomic<std::uint64_t> manifest_faults{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> runs{0};
    std::array<std::atomic<std::uint64_t>, 7> phases{};  // end phase of the faulty runs
    std::mutex mutex;
    std::vector<std::string> violations;

    void violation(std::string text) {
        std::lock_guard lock(mutex);
        violations.push_back(std::move(text));
    }
};

// What the server serves in one lane; replaced whole between runs, so a
// request still in flight keeps the copy it started with.
struct Served {
    std::map<std::string, std::string> files;   // manifest path -> bytes
    std::map<std::string, std::string> routes;  // request path -> manifest path
    std::string manifest_gz;
};

class Lane {
  public:
    Lane(unsigned index, std::uint64_t seed, Tally& tally) : m_index(index), m_seed(seed), m_tally(tally) {
        fs::create_directories(m_dir / "outside");
        testsupport::write_file(m_dir / "outside" / "sentinel", "outside the game folder");
        m_server.on("GET", "/api/v1/manifest.gz", [this](const RecordedRequest& r) { return answer(r); });
        m_server.on_prefix("GET", "/api/v1/files/", [this](const RecordedRequest& r) { return answer(r); });
        SplitMix rng(core_seed(0, "init"));
        std::map<std::string, std::string> files;
        for (const auto& p : soak_paths)
            files[p] = random_bytes(rng, random_size(rng, p));
        publish(std::move(files));
        for (const auto& [path, bytes] : user_files)
            testsupport::write_file(m_game / core::path_from_utf8(path), bytes);
    }

    void soak(std::uint64_t run) {
        SplitMix rng(core_seed(run, "folder"));
        const std::string where = "seed " + std::to_string(m_seed) + ", lane " + std::to_string(m_index) +
                                  ", run " + std::to_string(run) + ": ";
        std::set<std::string> tainted = change_folder(rng);

        const auto before = snapshot(m_game);
        const auto outside_before = snapshot(m_dir / "outside");
        {
            std::lock_guard lock(m_mutex);
            m_run = run;
            m_faulty = true;
            m_request_counts.clear();
            m_served_wrong_bytes.clear();
        }
        auto progress = std::make_shared<core::SyncProgress>();
        progress->phase = SyncPhase::FetchingManifest;
        auto cancel = std::make_shared<std::atomic<bool>>(false);

        // A cancel at a random moment in about a third of the runs.
        std::optional<std::chrono::milliseconds> cancel_after;
        if (rng.chance(0.35))
            cancel_after = std::chrono::milliseconds(rng.below(600));
        std::mutex done_mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::atomic<bool> cancel_fired{false};
        std::thread canceller;
        if (cancel_after) {
            canceller = std::thread([&] {
                std::unique_lock lock(done_mutex);
                if (!done_cv.wait_for(lock, *cancel_after, [&] { return done; })) {
                    cancel_fired = true;
                    cancel->store(true);
                }
            });
        }
        core::SyncOutcome outcome = core::run_sync(m_server.base_url(), m_game, "v" + std::to_string(run),
                                                   progress, cancel, core::sync_task_workers, timeouts());
        {
            std::lock_guard lock(done_mutex);
            done = true;
        }
        done_cv.notify_all();
        if (canceller.joinable())
            canceller.join();
        if (cancel_fired)
            m_tally.cancels++;
        m_tally.runs++;
        m_tally.phases[static_cast<std::size_t>(progress->phase.load())]++;

        {
            // A partial keeps what arrived until the whole file's digest can be checked.
            std::lock_guard lock(m_mutex);
            tainted.insert(m_served_wrong_bytes.begin(), m_served_wrong_bytes.end());
        }
        check_faulty_run(where, outcome, *progress, cancel_fired, before, tainted);
        if (snapshot(m_dir / "outside") != outside_before)
            m_tally.violation(where + "something was written outside the game folder");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m_dir, ec))
            if (entry.path().filename() != "game" && entry.path().filename() != "outside")
                m_tally.violation(where + "stray " + entry.path().filename().string() +
                                  " beside the game folder");

        {
            std::lock_guard lock(m_mutex);
            m_faulty = false;
        }
        clean_run(where + "fault-free run after it: ", run);
    }

  private:
    static core::HttpTimeouts timeouts() { return {.connect = 2s, .total = 10s, .stall = 1s}; }

    std::uint64_t core_seed(std::uint64_t run, std::string_view what) const {
        return testsupport::mix_seed({m_seed, m_index, run}, what);
    }

    void publish(std::map<std::string, std::string> files) {
        auto served = std::make_shared<Served>();
        std::string text;
        for (const auto& [path, bytes] : files) {
            text += core::sha256_hex(bytes) + " " + std::to_string(bytes.size()) + " 0 " + path + "\n";
            served->routes["/api/v1/files/" + core::percent_encode_path(path)] = path;
        }
        served->manifest_gz = testsupport::gzip(text);
        served->files = std::move(files);
        std::lock_guard lock(m_mutex);
        m_served = std::move(served);
    }

    std::shared_ptr<const Served> served() const {
        std::lock_guard lock(m_mutex);
        return m_served;
    }

    Reply answer(const RecordedRequest& request) {
        std::shared_ptr<const Served> served;
        bool faulty;
        std::uint64_t run, nth;
        {
            std::lock_guard lock(m_mutex);
            served = m_served;
            faulty = m_faulty;
            run = m_run;
            nth = m_request_counts[request.path]++;
        }
        m_tally.requests++;
        const bool is_manifest = request.path == "/api/v1/manifest.gz";
        std::string full;
        Reply reply;
        if (is_manifest) {
            full = served->manifest_gz;
            reply = Reply{.body = full, .content_type = "application/gzip"};
        } else {
            auto route = served->routes.find(request.path);
            if (route == served->routes.end())
                return Reply{.status = 404};
            full = served->files.at(route->second);
            reply = testsupport::file_range_reply(full, request);
        }
        if (!faulty)
            return reply;

        SplitMix rng(testsupport::mix_seed({m_seed, m_index, run, nth}, request.path));
        // About four requests in ten go wrong; stalls are rarer because each costs a second.
        FaultKind kind = FaultKind::None;
        if (rng.chance(is_manifest ? 0.2 : 0.4)) {
            kind = static_cast<FaultKind>(1 + rng.below(kind_count - 1));
            if (kind == FaultKind::Stall && (is_manifest || rng.chance(0.6)))
                kind = FaultKind::Slow;
            if (kind == FaultKind::RangeIgnored && reply.status != 206)
                kind = FaultKind::WrongBytes;
        }
        if (kind == FaultKind::None)
            return reply;
        testsupport::apply_fault(kind, reply, full, rng, 1500ms);
        if (kind == FaultKind::WrongBytes && !is_manifest) {
            std::lock_guard lock(m_mutex);
            m_served_wrong_bytes.insert(served->routes.at(request.path));
        }
        m_tally.faults[static_cast<std::size_t>(kind)]++;
        if (is_manifest)
            m_tally.manifest_faults++;
        return reply;
    }

    // Random changes to the server's files and the local folder before a run;
    // returns the manifest paths whose planted partial holds wrong bytes.
    std::set<std::string> change_folder(SplitMix& rng) {
        std::map<std::string, std::string> files = served()->files;
        std::set<std::string> tainted;
        for (auto& [path, bytes] : files) {
            if (rng.chance(0.25))
                bytes = random_bytes(rng, random_size(rng, path));  // a new game version
            const fs::path local = m_game / core::path_from_utf8(path);
            const fs::path partial = m_game / partial_of(files, path);
            std::error_code ec;
            switch (rng.below(10)) {
                case 0:
                case 1:
                    fs::remove(local, ec);
                    break;
                case 2:
                    if (fs::file_size(local, ec) > 0 && !ec) {
                        std::string old = testsupport::read_file(local);
                        old[rng.below(old.size())] ^= 0x01;
                        testsupport::write_file(local, old);
                    }
                    break;
                case 3:
                    if (fs::exists(local, ec)) {
                        std::string old = testsupport::read_file(local);
                        testsupport::write_file(local, old.substr(0, rng.below(old.size() + 1)));
                    }
                    break;
                case 4:  // the valid start of a download a killed launcher left
                    testsupport::write_file(partial, bytes.substr(0, rng.below(bytes.size() + 1)));
                    break;
                case 5:  // a partial of an older version: wrong bytes, maybe too long
                    testsupport::write_file(partial, random_bytes(rng, rng.below(bytes.size() + 10)));
                    tainted.insert(path);
                    break;
                case 6: {  // named after a worker, as an older launcher did
                    fs::path legacy = local;
                    legacy += ".part." + std::to_string(rng.below(6));
                    testsupport::write_file(legacy, bytes.substr(0, rng.below(bytes.size() + 1)));
                    break;
                }
#ifndef _WIN32
                case 7:  // a link in the partial's place, to a file outside the game folder
                    fs::create_directories(partial.parent_path(), ec);
                    fs::remove(partial, ec);
                    fs::create_symlink(m_dir / "outside" / "sentinel", partial, ec);
                    tainted.insert(path);
                    break;
#endif
                default:
                    break;
            }
        }
        publish(std::move(files));
        return tainted;
    }

    void check_faulty_run(const std::string& where, const core::SyncOutcome& outcome,
                          const core::SyncProgress& progress, bool cancel_fired,
                          const std::map<std::string, std::optional<std::string>>& before,
                          const std::set<std::string>& tainted) {
        const SyncPhase phase = progress.phase.load();
        const auto& result = outcome.result;
        auto bad = [&](const std::string& text) { m_tally.violation(where + text); };
        const std::string text = result ? "success" : result.error().display();

        // The phase and the result agree.
        if (result) {
            if (phase != SyncPhase::Done)
                bad("success with phase " + std::to_string(static_cast<int>(phase)));
            if (result->files_downloaded != progress.files_to_download.load() ||
                result->total_files != soak_paths.size() || !progress.current_file().empty())
                bad("success whose summary disagrees with the progress record");
        } else if (result.error().is<LauncherError::Cancelled>()) {
            if (phase != SyncPhase::Cancelled)
                bad("cancelled with phase " + std::to_string(static_cast<int>(phase)));
            if (!cancel_fired)
                bad("cancelled although nobody cancelled");
        } else if (phase == SyncPhase::Failed) {
            if (progress.last_error() != text)
                bad("failed with last_error \"" + progress.last_error().value_or("") + "\" but result \"" +
                    text + "\"");
        } else if (phase != SyncPhase::FetchingManifest) {
            bad("error \"" + text + "\" with phase " + std::to_string(static_cast<int>(phase)));
        }
        // The manifest failed or was cancelled: the engine never started (it counts
        // the entries first), so no file was asked for and the folder is as it was;
        // whatever an earlier launcher left stays for the next run that gets that far.
        if (progress.total_files.load() == 0) {
            if (result)
                bad("success although the engine never started");
            {
                std::lock_guard lock(m_mutex);
                for (const auto& [request_path, count] : m_request_counts)
                    if (request_path != "/api/v1/manifest.gz")
                        bad("the engine never started after \"" + text + "\" but " + request_path +
                            " was requested");
            }
            if (snapshot(m_game) != before)
                bad("the folder changed although the manifest never arrived");
            return;
        }
        if (phase == SyncPhase::FetchingManifest)
            bad("phase still FetchingManifest after the engine started (\"" + text + "\")");

        const auto files = served()->files;
        auto after = snapshot(m_game);
        for (const auto& [path, bytes] : files) {
            auto now = after.find(path);
            auto was = before.find(path);
            std::optional<std::string> now_bytes, was_bytes;
            if (now != after.end())
                now_bytes = now->second;
            if (was != before.end())
                was_bytes = was->second;
            if (now_bytes != was_bytes && now_bytes != bytes)
                bad(path + " is neither untouched nor complete (" +
                    (now_bytes ? std::to_string(now_bytes->size()) + " bytes" : std::string("absent")) + ")");
            if (result && now_bytes != bytes)
                bad(path + " is not in step after a successful run");
        }
        for (const auto& [rel, bytes] : after) {
            if (!bytes || files.contains(rel) || rel == ".veyl_version" || rel == ".veyl_partials")
                continue;
            if (auto mine = user_files.find(rel); mine != user_files.end()) {
                if (*bytes != mine->second)
                    bad("the player's " + rel + " was changed");
                continue;
            }
            // What may stay: the partial of a listed entry, no longer than it,
            // holding the start of the file (unless the folder already held wrong
            // bytes there), for the next run to continue.
            const std::string* owner = nullptr;
            for (const auto& [path, content] : files)
                if (core::path_to_text(partial_of(files, path)) == rel)
                    owner = &path;
            if (!owner) {
                bad("temporary file " + rel + " left behind (" + text + ")");
                continue;
            }
            const std::string& want = files.at(*owner);
            if (result)
                bad("partial " + rel + " left after a successful run");
            else if (bytes->size() > want.size())
                bad("partial " + rel + " is longer than its file");
            else if (!tainted.contains(*owner) && want.compare(0, bytes->size(), *bytes) != 0)
                bad("partial " + rel + " does not hold the start of its file");
        }
    }

    void clean_run(const std::string& where, std::uint64_t run) {
        auto progress = std::make_shared<core::SyncProgress>();
        progress->phase = SyncPhase::FetchingManifest;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        const std::string version = "v" + std::to_string(run);
        auto outcome = core::run_sync(m_server.base_url(), m_game, version, progress, cancel,
                                      core::sync_task_workers, timeouts());
        if (!outcome.result) {
            m_tally.violation(where + "failed: " + outcome.result.error().display());
            return;
        }
        if (progress->phase.load() != SyncPhase::Done)
            m_tally.violation(where + "succeeded without phase Done");
        std::map<std::string, std::optional<std::string>> want;
        for (const auto& [path, bytes] : served()->files)
            want[path] = bytes;
        for (const auto& [path, bytes] : user_files)
            want[path] = bytes;
        want[".veyl_version"] = version;
        auto got = snapshot(m_game);
        std::erase_if(got, [](const auto& item) { return !item.second; });  // folders
        if (got != want) {
            std::string diff;
            for (const auto& [rel, bytes] : got)
                if (!want.contains(rel) || want[rel] != bytes)
                    diff += " " + rel;
            for (const auto& [rel, bytes] : want)
                if (!got.contains(rel))
                    diff += " -" + rel;
            m_tally.violation(where + "folder not in step:" + diff);
        }
    }

    unsigned m_index;
    std::uint64_t m_seed;
    Tally& m_tally;
    testsupport::TempDir m_root;
    fs::path m_dir = m_root.path();
    fs::path m_game = m_dir / "game";

    mutable std::mutex m_mutex;
    std::shared_ptr<const Served> m_served;
    bool m_faulty = false;
    std::uint64_t m_run = 0;
    std::map<std::string, std::uint64_t> m_request_counts;
    std::set<std::string> m_served_wrong_bytes;  // manifest paths, in the current run
    // Last, so it stops before the state its handlers read goes away.
    testsupport::TestServer m_server;
};

}  // namespace

// The sanitizer builds (Debug, instrumented hashing) run a shorter soak by default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint64_t default_runs = 60;
#else
constexpr std::uint64_t default_runs = 150;
#endif

TEST(Soak, FaultyRunsLeaveTheFolderSoundAndAFaultFreeRunBringsItInStep) {
    const std::uint64_t runs = env_number("QV_SOAK_RUNS", default_runs);
    const std::uint64_t seed = env_number("QV_SOAK_SEED", std::random_device{}());
    // Several lanes at once: most of a run is spent waiting (retry pauses,
    // stalls), so they share two cores well.
    const unsigned lanes =
        static_cast<unsigned>(std::clamp<std::uint64_t>(env_number("QV_SOAK_LANES", 8), 1, 32));
    std::printf("soak: %llu runs in %u lanes, seed %llu (replay with QV_SOAK_SEED=%llu QV_SOAK_RUNS=%llu)\n",
                static_cast<unsigned long long>(runs), lanes, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(runs));
    std::fflush(stdout);  // the seed must show even if the run crashes
    RecordProperty("seed", std::to_string(seed));

    Tally tally;
    const auto started = std::chrono::steady_clock::now();
    {
        std::vector<std::unique_ptr<Lane>> lane_list;
        for (unsigned i = 0; i < lanes; ++i)
            lane_list.push_back(std::make_unique<Lane>(i, seed, tally));
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < lanes; ++i)
            threads.emplace_back([&, i] {
                for (std::uint64_t run = i; run < runs; run += lanes)
                    lane_list[i]->soak(run);
            });
        for (auto& t : threads)
            t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::uint64_t total_faults = 0;
    std::printf("soak: %llu faulty runs (each followed by a fault-free run) in %.1f s, %llu requests\n",
                static_cast<unsigned long long>(tally.runs.load()), seconds,
                static_cast<unsigned long long>(tally.requests.load()));
    for (std::size_t k = 1; k < kind_count; ++k) {
        total_faults += tally.faults[k];
        std::printf("  %-26s %llu\n", std::string(testsupport::fault_name(static_cast<FaultKind>(k))).c_str(),
                    static_cast<unsigned long long>(tally.faults[k].load()));
    }
    std::printf("  %-26s %llu\n  %-26s %llu (of them on the manifest: %llu)\n", "cancels",
                static_cast<unsigned long long>(tally.cancels.load()), "faults in all",
                static_cast<unsigned long long>(total_faults),
                static_cast<unsigned long long>(tally.manifest_faults.load()));
    const char* phase_names[] = {"Idle", "FetchingManifest", "Verifying", "Downloading",
                                 "Done", "Cancelled",        "Failed"};
    std::printf("  end phases:");
    for (std::size_t p = 0; p < 7; ++p)
        if (tally.phases[p])
            std::printf(" %s %llu", phase_names[p], static_cast<unsigned long long>(tally.phases[p].load()));
    std::printf("\n  violations: %zu\n", tally.violations.size());
    std::fflush(stdout);

    for (std::size_t i = 0; i < tally.violations.size() && i < 20; ++i)
        ADD_FAILURE() << tally.violations[i];
    EXPECT_TRUE(tally.violations.empty())
        << tally.violations.size() << " violations; replay with QV_SOAK_SEED=" << seed
        << " QV_SOAK_RUNS=" << runs;
    EXPECT_EQ(tally.runs.load(), runs);
}
