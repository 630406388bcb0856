#pragma once

// One synchronisation's download phase as its workers, the batch and the delta
// path share it: the run's inputs, its counters and first error, the agent each
// thread fetches with, and where an entry's bytes go and come from.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/net/download_sink.hpp"
#include "core/net/http.hpp"
#include "core/net/http_batch.hpp"
#include "core/server/api_client.hpp"
#include "core/server/download_origins.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/batch_queue.hpp"
#include "core/sync/byte_ledger.hpp"
#include "core/sync/chunk_index.hpp"
#include "core/sync/partials.hpp"
#include "core/sync/sync_progress.hpp"

namespace core {

struct DownloadRun {
    const ApiClient& client;
    const std::filesystem::path& game_dir;
    const std::vector<ManifestEntry>& entries;
    const std::vector<std::size_t>& selected;
    SyncProgress& progress;
    // Every byte figure of the run goes through here.
    ByteLedger& bytes;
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

// Where the entry's download is kept until it is checked.
std::filesystem::path partial_path(const DownloadRun& run, std::size_t index);

// Where `path` is fetched from on one origin of the run.
std::string origin_file_url(const DownloadRun& run, std::size_t origin, std::string_view path);

}  // namespace core
