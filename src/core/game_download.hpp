#pragma once

// The download phase of a synchronisation: workers take the selected entries in
// manifest order (small files from the batch, see batch_download.hpp) and fetch
// each into its partial, continuing what an earlier
// attempt or run left, with three attempts per file and origin, each failed
// attempt moving on to the next origin, and pauses before an origin is asked again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/api_client.hpp"
#include "core/batch_queue.hpp"
#include "core/chunk_index.hpp"
#include "core/download_origins.hpp"
#include "core/download_sink.hpp"
#include "core/http_batch.hpp"
#include "core/http.hpp"
#include "core/manifest.hpp"
#include "core/partials.hpp"
#include "core/sync_progress.hpp"

namespace core {

struct DownloadRun {
    const ApiClient& client;
    const std::filesystem::path& game_dir;
    const std::vector<ManifestEntry>& entries;
    const std::vector<std::size_t>& selected;
    SyncProgress& progress;
    std::atomic<bool>& cancel;
    HttpTimeouts timeouts;
    std::chrono::steady_clock::time_point start;
    const PartialPlan& plan;
    // Entries naming one file are downloaded by one worker at a time, so their
    // partial has one writer; only slots of more than one entry have a lock.
    std::unordered_map<std::uint64_t, std::mutex>& slot_locks;
    OriginSet& origins;
    // Files at least this large with an old copy in place fetch only the chunks they lack.
    std::uint64_t delta_threshold = delta_min_file_size;
    // Every selected entry's folder was made before the workers started.
    bool folders_made = false;
    // The selected entries the workers fetch one request at a time (all of them
    // without a batch).
    std::vector<std::size_t> one_by_one;
    // Answers for the small files that the batch fetches, for the workers to place.
    BatchQueue* batch = nullptr;
    // The requests of the batch, when the run was given them with a connection open.
    HttpBatch* open_batch = nullptr;

    std::atomic<std::size_t> next{0};
    // Bytes received over the network in this run, for the rate.
    std::atomic<std::uint64_t> transferred{0};
    // A partial could not be written: most likely the disk is full.
    std::atomic<bool> write_failed{false};
    std::mutex error_mutex;
    std::optional<LauncherError> error;  // the first failure; later ones are dropped
    // Files that arrived right but could not replace the file in place, with why.
    std::vector<std::pair<std::string, LauncherError>> not_placed;
};

// What a thread of the run fetches and writes with. A libcurl handle belongs to
// one thread, so each has its own connection, with the client's time-outs and
// certificates; the run flushes the whole file system once before it records
// the version, so files are not flushed one by one.
struct RunAgent {
    explicit RunAgent(const DownloadRun& run);
    HttpAgent agent;
    DownloadSink file;
};

// Downloads entries until none is left, an entry fails or the run is cancelled.
void download_worker(DownloadRun& run);

// The attempts of a file after the one the batch made on `failed_on` (npos:
// none), one request at a time. False when the run stops.
bool download_after_batch(DownloadRun& run, RunAgent& own, std::size_t index, std::size_t failed_on);

// Where the entry's download is kept until it is checked.
std::filesystem::path partial_path(const DownloadRun& run, std::size_t index);

// Where `path` is fetched from on one origin of the run.
std::string origin_file_url(const DownloadRun& run, std::size_t origin, std::string_view path);

// The failure of a run whose other files all arrived: the files that could not
// replace the ones in place, the first of them with why.
LauncherError not_placed_error(const std::vector<std::pair<std::string, LauncherError>>& files);

// Whether "bytes N-M/T" continues a partial of `offset` bytes up to the listed size.
bool content_range_fits(const std::optional<std::string>& header, std::uint64_t offset, std::uint64_t size);

}  // namespace core
