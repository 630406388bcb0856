#include "core/sync/run_sync.hpp"

#include <algorithm>

#include "core/platform/platform.hpp"
#include "core/release/signed_release.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/verify_and_download.hpp"

namespace core {

SyncOutcome run_sync(const std::string& server_url, const std::filesystem::path& game_dir,
                     std::optional<std::string> version, std::shared_ptr<SyncProgress> progress,
                     std::shared_ptr<std::atomic<bool>> cancel, unsigned workers, HttpTimeouts timeouts,
                     const ReleaseTrust& trust) {
    if (auto checked = check_game_folder(game_dir); !checked)
        return SyncOutcome{fail(checked.error()), std::move(version)};
    ApiClient client = ApiClient::create(server_url, timeouts);
    // The manifest's connection stays open for the small files that follow it.
    HttpBatch batch(client.agent().timeouts(), client.agent().trusted_certificates(),
                    std::clamp(workers, 1u, max_sync_workers));
    auto manifest = trust.required ? fetch_signed_manifest(client, trust, &batch, cancel.get())
                                   : fetch_manifest(client, &batch, cancel.get());
    // A refusal of what the server signed is no fault of the connection: the
    // player is told the game is unchanged and who can fix it.
    const bool refused = trust.required && !manifest && manifest.error().is<LauncherError::Verification>();
    // Cancelled before the engine ran: the run still ends as a cancelled one.
    if (!manifest && manifest.error().is<LauncherError::Cancelled>())
        progress->phase.store(SyncPhase::Cancelled);
    SyncOptions options;
    options.open_batch = &batch;
    Result<SyncSummary> result = std::move(manifest).and_then([&](std::vector<ManifestEntry> entries) {
        return verify_and_download(client, game_dir, entries, *progress, *cancel, workers, options);
    });
    // The marker only records a folder that is fully in step, so the data of every
    // file placed must be on the disk before it; failing to write it merely means
    // the next start does not know the version.
    if (result && version && platform::sync_file_system(game_dir))
        (void)write_installed_version(game_dir, *version);
    return SyncOutcome{std::move(result), std::move(version), refused};
}

}  // namespace core
