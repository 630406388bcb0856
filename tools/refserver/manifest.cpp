/*
 * Builds the file list that clients download from a game folder. scan_game_folder walks the folder
 * and keeps each publishable file with its size and time, leaving out bad names, launcher-owned
 * files, links leading elsewhere and chunk indexes. build_manifest hashes the kept files, reusing
 * cached digests while stamps match, into manifest text, gzip bytes and a version. ManifestStore
 * serves either a folder it rescans at most once per interval and rebuilds only when the listing
 * changes, or a prebuilt manifest.gz that it re-reads when its stamp or resolved location changes.
 * current() is serialised by a mutex, and callers hold shared_ptrs, so a replaced manifest lives
 * on for them.
 */
#include "refserver/manifest.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/manifest.hpp"
#include "refserver/chunk_indexes.hpp"
#include "refserver/game_paths.hpp"
#include "refserver/gzip.hpp"
#include "refserver/log.hpp"

namespace refserver {

namespace fs = std::filesystem;

namespace {

// Files the launcher writes into the player's game folder itself. Listing them
// would make every synchronisation overwrite the player's settings, and every
// later one download them again.
constexpr std::array<std::string_view, 2> launcher_owned_files = {".veyl_version", "patches.ini"};

// Joins the components of path relative to root with '/', whatever the platform's separator; root
// /g and path /g/data/a.pak give "data/a.pak". The result is absent as soon as one component
// cannot be shown as Unicode.
std::optional<std::string> relative_text(const fs::path& root, const fs::path& path) {
    std::string text;
    for (const fs::path& part : path.lexically_relative(root)) {
        if (!core::path_is_unicode(part))
            return std::nullopt;
        if (!text.empty())
            text += '/';
        text += core::path_to_text(part);
    }
    return text;
}

}  // namespace

// Only files directly in the root count: /g/patches.ini matches and /g/sub/patches.ini does not.
// Because canonical paths are compared, the scan also catches a link under another name that
// points at one of these files.
bool is_launcher_owned(const fs::path& canonical_root, const fs::path& canonical_path) {
    if (canonical_path.parent_path() != canonical_root)
        return false;
    std::string name = core::path_to_text(canonical_path.filename());
    return std::find(launcher_owned_files.begin(), launcher_owned_files.end(), name) !=
           launcher_owned_files.end();
}

// Binary search by path, so files must stay sorted in byte order of path, which both builders
// keep; null when the path is not listed.
const ManifestFile* Manifest::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const ManifestFile& f, std::string_view p) { return f.path < p; });
    return it != files.end() && it->path == path ? &*it : nullptr;
}

namespace {

// "{path}.cdx" beside a published file is that file's chunk index, never a game file.
void leave_out_chunk_indexes(FolderScan& scan) {
    // The views point into scan.files, which is not changed until the marking pass is over.
    std::unordered_set<std::string_view> paths;
    for (const ScannedFile& file : scan.files)
        paths.insert(file.path);
    // Marks first and copies afterwards, so the kept files stay in the sorted order the scan
    // produced.
    std::vector<char> is_index(scan.files.size(), 0);
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        // An index is dropped only when the file it indexes was found as well; a lone index file
        // stays and is listed like any other file.
        if (auto base = indexed_path(scan.files[i].path); base && paths.count(*base) > 0) {
            is_index[i] = 1;
            scan.skipped.push_back(scan.files[i].path + ": the chunk index of " + std::string(*base));
        }
    }
    std::vector<ScannedFile> kept;
    kept.reserve(scan.files.size());
    for (std::size_t i = 0; i < scan.files.size(); ++i)
        if (!is_index[i])
            kept.push_back(std::move(scan.files[i]));
    scan.files = std::move(kept);
}

}  // namespace

Expected<FolderScan> scan_game_folder(const fs::path& canonical_root) {
    std::error_code ec;
    if (!fs::is_directory(canonical_root, ec))
        return failure("game folder not found: " + core::path_to_text(canonical_root));
    FolderScan scan;
    // The error_code overloads keep the walk from throwing, and folders that deny access are
    // passed over instead of ending the scan.
    fs::recursive_directory_iterator it(canonical_root, fs::directory_options::skip_permission_denied, ec);
    if (ec)
        return failure("cannot read game folder " + core::path_to_text(canonical_root) + ": " + ec.message());
    // A failure while advancing ends the whole scan with an error instead of returning a partial
    // listing.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return failure("cannot read game folder " + core::path_to_text(canonical_root) + ": " +
                           ec.message());
        const fs::directory_entry& entry = *it;
        std::error_code entry_ec;
        // Links are tested first because is_directory follows them. The iterator does not descend
        // into linked folders, so a link to a folder reaches resolve_inside and is skipped there
        // as not a regular file.
        bool is_link = entry.is_symlink(entry_ec);
        if (!is_link && entry.is_directory(entry_ec))
            continue;
        // The displayed name is built even for names that cannot be published, so skip messages
        // can still show them.
        std::string shown = core::path_to_text(entry.path().lexically_relative(canonical_root));
        auto relative = relative_text(canonical_root, entry.path());
        if (!relative || !is_safe_relative_path(*relative)) {
            scan.skipped.push_back(shown + ": the name cannot be published");
            continue;
        }
        // Compared with the whole relative path, so these names are withheld only at the top of
        // the folder; sub/patches.ini is published.
        if (std::find(launcher_owned_files.begin(), launcher_owned_files.end(), *relative) !=
            launcher_owned_files.end()) {
            scan.skipped.push_back(shown + ": the launcher writes this file itself");
            continue;
        }
        fs::path disk_path = entry.path();
        if (is_link) {
            // Resolves from the root through the link's own name, so the target must be a regular
            // file strictly inside the game folder.
            auto target = resolve_inside(canonical_root, *relative);
            if (!target) {
                scan.skipped.push_back(shown +
                                       ": link to something that is not a file inside the game folder");
                continue;
            }
            if (is_launcher_owned(canonical_root, *target)) {
                scan.skipped.push_back(shown + ": link to a file the launcher writes itself");
                continue;
            }
            // The manifest keeps the link's name, while size and digest come from the target.
            disk_path = *target;
        } else if (!entry.is_regular_file(entry_ec)) {
            scan.skipped.push_back(shown + ": not a regular file");
            continue;
        }
        // A file removed or changed between listing and stat is skipped instead of failing the
        // scan.
        auto stamp = stamp_of(disk_path);
        if (!stamp) {
            scan.skipped.push_back(shown + ": cannot be read");
            continue;
        }
        scan.files.push_back(ScannedFile{std::move(*relative), std::move(disk_path), *stamp});
    }
    // Byte-wise path order, which Manifest::find and the chunk-index pass rely on.
    std::sort(scan.files.begin(), scan.files.end(),
              [](const ScannedFile& a, const ScannedFile& b) { return a.path < b.path; });
    leave_out_chunk_indexes(scan);
    return scan;
}

// Reuses a cached digest only when size and time both match; otherwise it hashes the file. The new
// cache holds just the files listed this time, so entries of deleted files fall away, and an
// unreadable file is neither listed nor cached, so it is hashed again on the next build.
Manifest build_manifest(const FolderScan& scan, DigestCache& cache, std::vector<std::string>& skipped) {
    DigestCache next;
    Manifest manifest;
    for (const ScannedFile& file : scan.files) {
        std::string digest;
        if (auto cached = cache.find(file.path);
            cached != cache.end() && cached->second.first == file.stamp) {
            digest = cached->second.second;
        } else {
            auto hashed = core::sha256_file_hex(file.disk_path);
            if (!hashed) {
                skipped.push_back(file.path + ": cannot be read (" + hashed.error().display() + ")");
                continue;
            }
            digest = *hashed;
        }
        next.emplace(file.path, std::make_pair(file.stamp, digest));
        // Each line holds the digest, the size, a literal 0 and the path; a 3-byte file gives
        // "<digest> 3 0 data/a.txt".
        manifest.text += digest + ' ' + std::to_string(file.stamp.size) + " 0 " + file.path + '\n';
        manifest.total_bytes += file.stamp.size;
        manifest.files.push_back(ManifestFile{file.path, file.stamp.size, std::move(digest)});
    }
    cache = std::move(next);
    manifest.gzip = gzip_compress(manifest.text);
    // The version is the first 16 hex characters of the text's SHA-256, so the same paths, sizes
    // and digests give the same version on every run.
    manifest.version = "files-" + core::sha256_hex(manifest.text).substr(0, 16);
    return manifest;
}

// A one-off build with an empty cache, so every file is hashed; skipped is replaced by the scan's
// reasons and then extended by files that could not be hashed.
Expected<Manifest> manifest_of_folder(const fs::path& folder, std::vector<std::string>& skipped) {
    std::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec)
        return failure("game folder not found: " + core::path_to_text(folder));
    auto scan = scan_game_folder(root);
    if (!scan)
        return failure(scan.error());
    skipped = scan->skipped;
    DigestCache cache;
    return build_manifest(*scan, cache, skipped);
}

Expected<std::unique_ptr<ManifestStore>> ManifestStore::open(const fs::path& game_dir,
                                                             std::chrono::milliseconds rescan_interval) {
    std::error_code ec;
    fs::path root = fs::canonical(game_dir, ec);
    // Later scans and link checks are measured against this canonical root.
    if (ec || !fs::is_directory(root, ec))
        return failure("game folder not found: " + core::path_to_text(game_dir));
    auto scan = scan_game_folder(root);
    if (!scan)
        return failure(scan.error());
    std::unique_ptr<ManifestStore> store(new ManifestStore(root, rescan_interval));
    // Recording the time of this first scan makes current() reuse its result until the interval
    // has passed.
    store->m_last_scan = std::chrono::steady_clock::now();
    store->rebuild(*scan);
    return store;
}

namespace {

// A manifest.gz as published: its files in path order, its version derived from
// its text as for a manifest built here.
Expected<Manifest> read_prebuilt(const fs::path& file) {
    auto bytes = core::read_file_text(file);
    if (!bytes)
        return failure("manifest " + core::path_to_text(file) + ": " + bytes.error().display());
    auto entries = core::read_manifest_gz(*bytes);
    if (!entries)
        return failure("manifest " + core::path_to_text(file) + ": " + entries.error().display());
    Manifest manifest;
    for (const core::ManifestEntry& entry : *entries) {
        // The text is rebuilt from the entries in the file's own order, so the version depends on
        // that order, while the gzip served is the file's bytes unchanged.
        manifest.text += entry.sha256 + ' ' + std::to_string(entry.size) + ' ' + std::to_string(entry.extra) +
                         ' ' + entry.path + '\n';
        manifest.total_bytes += entry.size;
        manifest.files.push_back(ManifestFile{entry.path, entry.size, entry.sha256});
    }
    // Sorted only after the text is built, so find works whatever order the file lists its entries
    // in.
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    manifest.gzip = std::move(*bytes);
    manifest.version = "files-" + core::sha256_hex(manifest.text).substr(0, 16);
    return manifest;
}

}  // namespace

namespace {

struct PrebuiltLocation {
    fs::path manifest;
    fs::path root;
};

// The canonical manifest file and game folder, resolved as one: when a link on
// the way is switched between the two look-ups (a publish), look again, so the
// pair never mixes two releases.
Expected<PrebuiltLocation> locate_prebuilt(const fs::path& manifest_file, const fs::path& game_dir) {
    // Resolves the manifest, then the folder, then the manifest again; the two count as one
    // release only when both manifest look-ups agree. After five disagreements in a row it gives
    // up.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::error_code ec;
        PrebuiltLocation found{fs::canonical(manifest_file, ec), {}};
        if (ec)
            return failure("manifest not found: " + core::path_to_text(manifest_file));
        found.root = fs::canonical(game_dir, ec);
        if (ec || !fs::is_directory(found.root, ec))
            return failure("game folder not found: " + core::path_to_text(game_dir));
        if (fs::canonical(manifest_file, ec) == found.manifest && !ec)
            return found;
    }
    return failure("the release behind " + core::path_to_text(manifest_file) + " keeps changing");
}

Expected<std::shared_ptr<Manifest>> load_prebuilt(const PrebuiltLocation& at, FileStamp& stamp) {
    // Stamped before reading, so a file that changes during the read carries a different stamp
    // next time and is read again.
    auto stamped = stamp_of(at.manifest);
    if (!stamped)
        return failure("manifest cannot be read: " + core::path_to_text(at.manifest));
    auto manifest = read_prebuilt(at.manifest);
    if (!manifest)
        return failure(manifest.error());
    // The caller's stamp changes only after a successful read, so a failed read leaves the
    // previous stamp and manifest in place.
    stamp = *stamped;
    manifest->root = at.root;
    manifest->source = at.manifest;
    return std::make_shared<Manifest>(std::move(*manifest));
}

}  // namespace

Expected<std::unique_ptr<ManifestStore>> ManifestStore::open_prebuilt(const fs::path& game_dir,
                                                                      const fs::path& manifest_file) {
    auto located = locate_prebuilt(manifest_file, game_dir);
    if (!located)
        return failure(located.error());
    // No rescan interval, because in prebuilt mode current() never scans the folder.
    std::unique_ptr<ManifestStore> store(new ManifestStore(located->root, {}));
    auto manifest = load_prebuilt(*located, store->m_prebuilt_stamp);
    if (!manifest)
        return failure(manifest.error());
    // The paths are kept as given, not canonical, so each lookup resolves links again and sees a
    // switched release; a non-empty m_prebuilt selects this mode in current().
    store->m_prebuilt = manifest_file;
    store->m_game_dir = game_dir;
    store->m_manifest = std::move(*manifest);
    return store;
}

// Re-read when the operator publishes a new file or switches the release; a
// file that cannot be read (half copied, say) leaves the previous one served.
std::shared_ptr<const Manifest> ManifestStore::current_prebuilt() {
    // Runs under m_mutex, which current() holds.
    auto located = locate_prebuilt(m_prebuilt, m_game_dir);
    if (!located) {
        log_line(located.error());
        return m_manifest;
    }
    auto stamp = stamp_of(located->manifest);
    // Nothing is re-read while the stamp and both resolved paths are unchanged, nor when the
    // manifest cannot be stamped at all.
    if (!stamp || (*stamp == m_prebuilt_stamp && located->manifest == m_manifest->source &&
                   located->root == m_manifest->root))
        return m_manifest;
    auto manifest = load_prebuilt(*located, m_prebuilt_stamp);
    if (!manifest) {
        log_line(manifest.error());
        return m_manifest;
    }
    m_manifest = std::move(*manifest);
    log_line("manifest: " + std::to_string(m_manifest->files.size()) + " files, re-read from " +
             core::path_to_text(m_manifest->source));
    return m_manifest;
}

// Rescans at most once per interval: with 2000 ms, a call 500 ms after the last scan returns the
// stored manifest.
std::shared_ptr<const Manifest> ManifestStore::current() {
    std::lock_guard lock(m_mutex);
    if (!m_prebuilt.empty())
        return current_prebuilt();
    auto now = std::chrono::steady_clock::now();
    if (now - m_last_scan < m_interval)
        return m_manifest;
    // The time is recorded before scanning, so a failing scan also waits a full interval before it
    // is tried again.
    m_last_scan = now;
    auto scan = scan_game_folder(m_root);
    if (!scan) {
        // Keep serving what was there; the operator sees why nothing changes.
        log_line(scan.error());
        return m_manifest;
    }
    // Compares paths and stamps with the previous listing in order; a file whose size and time
    // both stay the same is not rehashed.
    bool same = scan->files.size() == m_last_listing.size() &&
                std::equal(scan->files.begin(), scan->files.end(), m_last_listing.begin(),
                           [](const ScannedFile& f, const auto& seen) {
                               return f.path == seen.first && f.stamp == seen.second;
                           });
    if (!same)
        rebuild(*scan);
    return m_manifest;
}

void ManifestStore::rebuild(const FolderScan& scan) {
    std::vector<std::string> skipped = scan.skipped;
    // m_digests carries digests from one rebuild to the next, so only new or changed files are
    // hashed.
    auto manifest = std::make_shared<Manifest>(build_manifest(scan, m_digests, skipped));
    manifest->root = m_root;
    for (const std::string& line : skipped)
        log_line("left out of the manifest: " + line);
    log_line("manifest: " + std::to_string(manifest->files.size()) + " files, " +
             std::to_string(manifest->total_bytes) + " bytes");
    // The listing comes from the scan, unreadable files included, so a file that failed to hash is
    // tried again only once the listing changes.
    m_last_listing.clear();
    for (const ScannedFile& file : scan.files)
        m_last_listing.emplace_back(file.path, file.stamp);
    // Earlier callers keep the manifest they were handed through their shared_ptr.
    m_manifest = std::move(manifest);
}

}  // namespace refserver
