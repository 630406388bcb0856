#pragma once

// What a synchronisation run shares with the window: lock-free counters and a
// phase the window reads every frame, and two texts behind a mutex each.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/download_origins.hpp"

namespace core {

enum class SyncPhase : std::uint8_t {
    Idle = 0,
    FetchingManifest = 1,
    Verifying = 2,
    Downloading = 3,
    Done = 4,
    Cancelled = 5,
    Failed = 6,
};

// Created per run by the window (phase FetchingManifest) and shared with the
// run's threads; after creating it the window only reads it.
class SyncProgress {
  public:
    std::atomic<std::uint64_t> total_files{0};
    std::atomic<std::uint64_t> verified_files{0};
    std::atomic<std::uint64_t> files_to_download{0};
    std::atomic<std::uint64_t> files_downloaded{0};
    std::atomic<std::uint64_t> bytes_to_download{0};
    // Bytes received in this run; a download that fails its size or digest check
    // takes its bytes back.
    std::atomic<std::uint64_t> bytes_downloaded{0};
    std::atomic<std::uint64_t> bytes_per_second{0};
    std::atomic<SyncPhase> phase{SyncPhase::Idle};

    // Manifest path last worked on; empty once the run has succeeded.
    std::string current_file() const;
    void set_current_file(std::string_view path);

    // Display text of the error that failed the download phase.
    std::optional<std::string> last_error() const;
    void set_last_error(std::string text);

  private:
    mutable std::mutex m_current_file_mutex;
    std::string m_current_file;
    mutable std::mutex m_last_error_mutex;
    std::optional<std::string> m_last_error;
};

struct SyncSummary {
    std::uint64_t total_files = 0;
    std::uint64_t up_to_date_files = 0;
    std::uint64_t files_downloaded = 0;
    std::uint64_t bytes_downloaded = 0;
    std::chrono::steady_clock::duration elapsed{};
    // Attempts and failures per download origin, in list order.
    std::vector<OriginFigures> origins;
};

}  // namespace core
