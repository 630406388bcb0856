#include "core/sync/verify_and_download.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/text.hpp"
#include "core/base/worker_pool.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "core/settings/config.hpp"
#include "core/sync/batch_download.hpp"
#include "core/sync/game_download.hpp"
#include "core/sync/partials.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t current_file_every = 64;

bool needs_download(const fs::path& game_dir, const ManifestEntry& entry) {
    fs::path path = game_dir / path_from_utf8(entry.path);
    // Anything but a regular file (a directory, a pipe that would block the read)
    // is replaced by a download.
    const auto info = platform::target_info(path);
    if (!info || info->kind != platform::FileKind::Regular || info->size != entry.size)
        return true;
    auto digest = sha256_file_hex(path);
    return !digest || digest->size() != entry.sha256.size() || !iequals_ascii(*digest, entry.sha256);
}

// Reserve left free on the game folder's volume beyond the bytes still to fetch.
constexpr std::uint64_t free_space_margin = 16ull << 20;

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// Sizes come from the server: their sums must not wrap around to something small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void reset_progress(SyncProgress& progress, std::size_t total_files) {
    progress.total_files.store(total_files);
    progress.verified_files.store(0);
    progress.files_to_download.store(0);
    progress.files_downloaded.store(0);
    progress.bytes_to_download.store(0);
    progress.bytes_downloaded.store(0);
    progress.bytes_per_second.store(0);
    progress.phase.store(SyncPhase::Verifying);
}

// Verification: threads take the next entry from a shared counter. Returns the
// entries to download in manifest order; `needed` marks them.
std::vector<std::size_t> select_entries(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                                        SyncProgress& progress, std::atomic<bool>& cancel, unsigned workers,
                                        std::vector<char>& needed) {
    const std::size_t n = entries.size();
    std::atomic<std::size_t> next_entry{0};
    std::mutex selected_mutex;
    std::vector<std::size_t> selected;
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(n, 1))),
                [&](unsigned) {
                    for (;;) {
                        if (cancel.load())
                            return;
                        std::size_t i = next_entry.fetch_add(1);
                        if (i >= n)
                            return;
                        if (needs_download(game_dir, entries[i])) {
                            needed[i] = 1;
                            std::lock_guard lock(selected_mutex);
                            selected.push_back(i);
                        }
                        // Refreshing the text only every 64th entry keeps the lock quiet on
                        // folders with many small files.
                        std::uint64_t v = progress.verified_files.fetch_add(1);
                        if (v + 1 == n || v % current_file_every == current_file_every - 1)
                            progress.set_current_file(entries[i].path);
                    }
                });
    std::sort(selected.begin(), selected.end());
    return selected;
}

// A full disk is reported before the first request rather than near the end of the download.
Result<void> check_disk_space(const fs::path& game_dir, std::uint64_t bytes_to_fetch) {
    const auto available = platform::free_space(game_dir);
    const std::uint64_t needed = add_saturating(bytes_to_fetch, free_space_margin);
    if (!available || *available == static_cast<std::uint64_t>(-1) || needed <= *available)
        return {};
    return fail(LauncherError::io("not enough disk space: " + megabytes(needed - *available) +
                                  " MB more needed in " + path_to_text(game_dir)));
}

// Makes the folders of the selected entries, each once: with many small files
// in few folders, asking for each file's folder costs a system call per file.
// Returns whether all were made; if not, each download makes its own and says
// what failed.
bool make_folders(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                  const std::vector<std::size_t>& selected) {
    std::vector<std::string_view> folders;
    folders.reserve(selected.size());
    for (std::size_t i : selected) {
        const std::string_view path = entries[i].path;
        const std::size_t slash = path.rfind('/');
        folders.push_back(slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (std::string_view folder : folders) {
        if (!platform::create_folders(game_dir / path_from_utf8(folder)))
            return false;
    }
    return true;
}

// The bytes the selected entries still need from the network.
std::uint64_t bytes_to_fetch(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                             const PartialPlan& plan, const std::vector<std::size_t>& selected) {
    std::uint64_t bytes = 0;
    for (std::size_t i : selected) {
        // A patched file is assembled beside its old copy, continuing its partial like a download.
        bytes = add_saturating(
            bytes, entries[i].size -
                       usable_partial_size(game_dir / path_from_utf8(plan.partial_of(i)), entries[i].size));
    }
    return bytes;
}

// Entries that name one file with different contents cannot all be right; the
// run only succeeds if the file system kept them apart.
Result<void> check_shared_names(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                                const PartialPlan& plan) {
    for (const auto& group : plan.conflicting_groups())
        for (std::size_t i : group)
            if (needs_download(game_dir, entries[i]))
                return fail(LauncherError::verification(
                    entries[i].path, "another listed file with other contents takes its place here"));
    return {};
}

Result<SyncSummary> end_run(SyncProgress& progress, Result<SyncSummary> result) {
    if (result) {
        progress.phase.store(SyncPhase::Done);
        progress.set_current_file("");
    } else if (result.error().is<LauncherError::Cancelled>()) {
        progress.phase.store(SyncPhase::Cancelled);
    } else {
        progress.set_last_error(result.error().display());
        progress.phase.store(SyncPhase::Failed);
    }
    return result;
}

// The workers, and beside them the batch of small files and the lane of their
// further attempts, when there are any.
void download_all(DownloadRun& run, unsigned workers) {
    workers = std::max(1u, workers);
    std::vector<std::size_t> batched;
    split_for_batch(run, batched);
    BatchQueue queue(batch_max_held_bytes), retries(0);
    std::thread fetcher, retrier;
    if (!batched.empty()) {
        try {
            retrier = std::thread([&] { retry_batch(run, retries); });
            fetcher = std::thread([&] { fetch_batch(run, batched, queue, retries, workers); });
            run.batch = &queue;
        } catch (const std::system_error&) {
            retries.close();
            if (retrier.joinable())
                retrier.join();
            run.one_by_one = run.selected;  // no threads for the batch: one request at a time
        }
    }
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, run.selected.size())),
                [&](unsigned) { download_worker(run); });
    if (fetcher.joinable())
        fetcher.join();
    if (retrier.joinable())
        retrier.join();
}

struct Selection {
    std::vector<std::size_t> selected;
    std::vector<char> needed;  // per entry: its bytes are still to be fetched
};

// A lock for each name slot that more than one selected entry shares.
std::unordered_map<std::uint64_t, std::mutex> slot_locks_of(const PartialPlan& plan,
                                                            const std::vector<std::size_t>& selected) {
    std::unordered_map<std::uint64_t, std::mutex> locks;
    for (std::size_t i : selected)
        if (plan.shares_slot(i))
            locks[plan.slot_of(i)];
    return locks;
}

// Room on the disk for the selected entries, or the error that ends the run
// before its first request. Partials that can be continued only matter when the
// whole download would not fit, so the common case takes no look at them.
Result<void> check_room(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                        const PartialPlan& plan, Selection& selection, std::uint64_t whole_bytes) {
    auto room = check_disk_space(game_dir, whole_bytes);
    if (!room)
        room = check_disk_space(game_dir, bytes_to_fetch(game_dir, entries, plan, selection.selected));
    if (!room)
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
    return room;
}

// After the workers: partials no longer needed go, and the run's error, if
// any, or its summary.
Result<SyncSummary> end_download(DownloadRun& run, Selection& selection, std::uint64_t record_of_this_run) {
    // After a failed write the space goes back to the player: no partial is kept for resuming.
    if (run.write_failed)
        std::fill(selection.needed.begin(), selection.needed.end(), 0);
    if (!run.error && !run.not_placed.empty())
        run.error = not_placed_error(run.not_placed);
    const bool all_placed = !run.error && !run.cancel.load();
    remove_unneeded_partials(run.game_dir, run.entries, run.plan, selection.needed,
                             all_placed ? record_of_this_run : UINT64_MAX);
    for (const auto& o : run.origins.figures())
        spdlog::info("download origin {}: {} attempts, {} failed{}", o.origin, o.attempts, o.failures,
                     o.left_out ? ", left out" : "");

    if (run.error)
        return fail(std::move(*run.error));
    if (run.cancel.load())
        return fail(LauncherError::cancelled());
    if (auto distinct = check_shared_names(run.game_dir, run.entries, run.plan); !distinct)
        return fail(distinct.error());
    SyncSummary summary;
    summary.files_downloaded = run.progress.files_downloaded.load();
    summary.bytes_downloaded = run.bytes.credited();
    summary.origins = run.origins.figures();
    return summary;
}

// The download phase of a run whose verification selected at least one entry.
Result<SyncSummary> download_selected(ApiClient& client, const fs::path& game_dir,
                                      const std::vector<ManifestEntry>& entries, const PartialPlan& plan,
                                      Selection& selection, SyncProgress& progress, std::atomic<bool>& cancel,
                                      unsigned workers, const SyncOptions& options) {
    const auto& selected = selection.selected;
    std::uint64_t whole_bytes = 0;
    for (std::size_t i : selected)
        whole_bytes = add_saturating(whole_bytes, entries[i].size);
    std::unordered_map<std::uint64_t, std::mutex> slot_locks = slot_locks_of(plan, selected);
    ByteLedger bytes(progress);
    progress.files_to_download.store(selected.size());
    bytes.plan(whole_bytes);
    if (auto room = check_room(game_dir, entries, plan, selection, whole_bytes); !room)
        return fail(room.error());
    progress.phase.store(SyncPhase::Downloading);
    const std::uint64_t record_of_this_run = record_partials(game_dir, plan, selected);

    OriginSet origins(options.origins.empty() ? download_origins(client) : options.origins);
    DownloadRun run{client,       game_dir, entries,    selected,
                    progress,     bytes,    cancel,     client.agent().timeouts(),
                    Clock::now(), plan,     slot_locks, origins};
    run.delta_threshold = options.delta_threshold;
    run.open_batch = options.open_batch;
    run.folders_made = make_folders(game_dir, entries, selected);
    download_all(run, workers);
    return end_download(run, selection, record_of_this_run);
}

}  // namespace

Result<void> check_game_folder(const fs::path& game_dir) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::absolute(game_dir, ec), ec);
    if (ec)
        return {};  // nothing to compare; creating it will tell
    const std::string shown = path_to_text(game_dir);
    if (folder == folder.root_path() || !folder.has_relative_path())
        return fail(LauncherError::config("the game folder cannot be the root of a drive (" + shown +
                                          "); choose a folder of its own"));
    if (auto home = platform::home_folder()) {
        fs::path home_folder = fs::weakly_canonical(*home, ec);
        if (!ec && !home_folder.empty() && folder == home_folder)
            return fail(LauncherError::config("the game folder cannot be your home folder (" + shown +
                                              "); choose a folder of its own"));
    }
    return {};
}

Result<SyncSummary> verify_and_download(ApiClient& client, const fs::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers) {
    return verify_and_download(client, game_dir, entries, progress, cancel, workers, SyncOptions{});
}

Result<SyncSummary> verify_and_download(ApiClient& client, const fs::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers,
                                        const SyncOptions& options) {
    const Clock::time_point started = Clock::now();
    if (auto checked = check_game_folder(game_dir); !checked)
        return fail(checked.error());
    if (auto made = platform::create_folders(game_dir); !made)
        return fail(made.error());

    const std::size_t n = entries.size();
    reset_progress(progress, n);
    workers = std::clamp(workers, 1u, max_sync_workers);
    const PartialPlan plan(entries);

    Selection selection;
    selection.needed.assign(n, 0);
    selection.selected = select_entries(game_dir, entries, progress, cancel, workers, selection.needed);
    if (cancel.load()) {
        // Nothing is known to be in place: every partial of a listed entry may still be needed.
        std::fill(selection.needed.begin(), selection.needed.end(), 1);
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
        return end_run(progress, fail(LauncherError::cancelled()));
    }

    Result<SyncSummary> result = SyncSummary{};
    if (selection.selected.empty())
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
    else
        result =
            download_selected(client, game_dir, entries, plan, selection, progress, cancel, workers, options);
    if (result) {
        result->total_files = n;
        result->up_to_date_files = n - selection.selected.size();
        result->elapsed = Clock::now() - started;
    }
    return end_run(progress, std::move(result));
}

std::vector<std::size_t> find_differing_entries(const fs::path& game_dir,
                                                const std::vector<ManifestEntry>& entries, unsigned workers) {
    SyncProgress progress;
    std::atomic<bool> never_cancelled{false};
    std::vector<char> needed(entries.size(), 0);
    return select_entries(game_dir, entries, progress, never_cancelled,
                          std::clamp(workers, 1u, max_sync_workers), needed);
}

std::optional<std::string> read_installed_version(const fs::path& game_dir) {
    auto text = read_file_text(game_dir / ".veyl_version");
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    std::string_view version = trim(*text);
    if (version.empty())
        return std::nullopt;
    return std::string(version);
}

Result<void> write_installed_version(const fs::path& game_dir, std::string_view version) {
    if (auto made = platform::create_folders(game_dir); !made)
        return fail(made.error());
    return write_file_atomic(game_dir / ".veyl_version", trim(version));
}

}  // namespace core
