#pragma once

// The body of a synchronisation run, as the window's background task runs it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/base/result.hpp"
#include "core/net/http.hpp"
#include "core/release/release_trust.hpp"
#include "core/sync/sync_progress.hpp"

namespace core {

struct SyncOutcome {
    Result<SyncSummary> result;  // the player sees result.error().display()
    std::optional<std::string> version;
    // The server's release failed a trust check (signature, release number,
    // expiry) before anything in the game folder was touched.
    bool release_refused = false;
};

inline constexpr unsigned sync_task_workers = 6;

// Fetches the manifest and runs the engine with its own ApiClient; on success
// records `version` (when known) as the folder's installed version, ignoring a
// failure to write it. With signatures required, the manifest is used only
// once its signature and release number pass (nothing in the game folder is
// touched otherwise). Never throws; always returns exactly one outcome.
SyncOutcome run_sync(const std::string& server_url, const std::filesystem::path& game_dir,
                     std::optional<std::string> version, std::shared_ptr<SyncProgress> progress,
                     std::shared_ptr<std::atomic<bool>> cancel, unsigned workers = sync_task_workers,
                     HttpTimeouts timeouts = {}, const ReleaseTrust& trust = ReleaseTrust::built_in());

}  // namespace core
