#pragma once

// The file manifest of a game folder: one line per file, "sha256 size 0 path",
// gzip-compressed for serving.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "refserver/expected.hpp"
#include "refserver/file_stamp.hpp"

namespace refserver {

struct ManifestFile {
    std::string path;  // relative, `/`-separated UTF-8
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

struct Manifest {
    std::vector<ManifestFile> files;  // ordered by path bytes
    std::uint64_t total_bytes = 0;
    std::string text;
    std::string gzip;
    // Names exactly this file set; used when the operator gives no game version.
    std::string version;
    // Where the store found it: the canonical folder its files are served from,
    // and the canonical prebuilt file (empty when built from the folder). Kept
    // with the list, so a request reads the files of the release it was given
    // even when the operator switches releases meanwhile.
    std::filesystem::path root;
    std::filesystem::path source;

    const ManifestFile* find(std::string_view path) const;
};

struct ScannedFile {
    std::string path;
    std::filesystem::path disk_path;
    FileStamp stamp;
};

struct FolderScan {
    std::vector<ScannedFile> files;    // ordered by path bytes
    std::vector<std::string> skipped;  // one explanation per entry left out
};

// Lists the files of a game folder that can be published, without reading
// them. `canonical_root` must be canonical.
// Whether a resolved path is one of the files the launcher writes into the
// top of the player's folder itself (its settings and version record).
bool is_launcher_owned(const std::filesystem::path& canonical_root,
                       const std::filesystem::path& canonical_path);

Expected<FolderScan> scan_game_folder(const std::filesystem::path& canonical_root);

// Digests of earlier builds by path, reused while a file's stamp is unchanged.
using DigestCache = std::map<std::string, std::pair<FileStamp, std::string>, std::less<>>;

// Hashes the scanned files (those not in `cache` with the same stamp) and
// renders the manifest. Files that cannot be read are left out and noted in
// `skipped`. The cache is updated to the new file set.
Manifest build_manifest(const FolderScan& scan, DigestCache& cache, std::vector<std::string>& skipped);

// One-off manifest of a folder (the `manifest` command).
Expected<Manifest> manifest_of_folder(const std::filesystem::path& folder, std::vector<std::string>& skipped);

// The current manifest of the served game folder. The folder is rescanned (sizes
// and times only) when the last scan is older than the interval, and files are
// hashed again only when the scan shows they changed.
class ManifestStore {
  public:
    static Expected<std::unique_ptr<ManifestStore>> open(const std::filesystem::path& game_dir,
                                                         std::chrono::milliseconds rescan_interval);

    // Serves the manifest in `manifest_file` (re-read when it changes) instead of
    // scanning; the game files are still served from `game_dir`. Either may lead
    // through a symbolic link that `qv-refserver publish` switches: both are
    // resolved again when the link or the file changes.
    static Expected<std::unique_ptr<ManifestStore>> open_prebuilt(const std::filesystem::path& game_dir,
                                                                  const std::filesystem::path& manifest_file);

    std::shared_ptr<const Manifest> current();

  private:
    ManifestStore(std::filesystem::path root, std::chrono::milliseconds interval)
        : m_root(std::move(root)), m_interval(interval) {}
    void rebuild(const FolderScan& scan);
    std::shared_ptr<const Manifest> current_prebuilt();

    std::filesystem::path m_prebuilt;  // empty: the manifest is built from the folder
    std::filesystem::path m_game_dir;  // as configured, links unresolved
    FileStamp m_prebuilt_stamp;

    std::filesystem::path m_root;  // canonical
    std::chrono::milliseconds m_interval;
    // Serialises scans: a request that finds a scan due waits for it, so the
    // answer always reflects the folder as of that moment.
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_last_scan;
    std::vector<std::pair<std::string, FileStamp>> m_last_listing;
    DigestCache m_digests;
    std::shared_ptr<const Manifest> m_manifest;
};

}  // namespace refserver
