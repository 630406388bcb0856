#pragma once

// Brings the game folder in step with the manifest: every listed file is checked
// by size and SHA-256, and whatever is missing or differs is downloaded into a
// temporary sibling, hashed as it streams, checked, and only then renamed into place.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/chunk_index.hpp"
#include "core/sync/sync_progress.hpp"

namespace core {

// Requests outside 1..16 are clamped (0 means 1).
inline constexpr unsigned max_sync_workers = 16;

// A game folder that is the root of a drive or the player's home folder holds
// far more than the game; such a choice is refused before anything is touched.
Result<void> check_game_folder(const std::filesystem::path& game_dir);

// Verifies every entry, then downloads the ones that need it. The cancel flag is
// set by the window, and by a download worker whose file failed so that the
// others stop; every worker has ended when this returns.
Result<SyncSummary> verify_and_download(ApiClient& client, const std::filesystem::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers);

// What the shipped launcher never changes; tests lower the delta threshold to keep small files fast.
struct SyncOptions {
    std::uint64_t delta_threshold = delta_min_file_size;
    // Mirrors to fetch files from instead of the client's download origins.
    std::vector<std::string> origins;
    // A batch whose connection to the server is open already (the manifest's),
    // for the small files; without one the run opens its own.
    HttpBatch* open_batch = nullptr;
};
Result<SyncSummary> verify_and_download(ApiClient& client, const std::filesystem::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers,
                                        const SyncOptions& options);

// The verification step alone: indices, in manifest order, of the entries whose
// file is missing or differs in size or SHA-256. Only reads: nothing is
// downloaded, created or removed.
std::vector<std::size_t> find_differing_entries(const std::filesystem::path& game_dir,
                                                const std::vector<ManifestEntry>& entries, unsigned workers);

// The game version the folder was last brought fully in step with (".veyl_version").
std::optional<std::string> read_installed_version(const std::filesystem::path& game_dir);
Result<void> write_installed_version(const std::filesystem::path& game_dir, std::string_view version);

}  // namespace core
