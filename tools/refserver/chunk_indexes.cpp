/*
 * Serves and writes chunk indexes for the files a manifest lists. indexed_path maps a request path
 * to the file it indexes. ChunkIndexCache builds an encoded index on demand and reuses it while
 * the file's stamp and the manifest digest still match. write_chunk_indexes writes the same
 * encoding beside each large file ahead of time.
 */
#include "refserver/chunk_indexes.hpp"

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/sync/chunk_index.hpp"
#include "refserver/game_paths.hpp"

namespace refserver {

namespace fs = std::filesystem;

// A path that is only the suffix is rejected, so the result is never empty. When the suffix is
// '.cdx', 'data/a.pak.cdx' gives 'data/a.pak'. The view points into `relative`, which must outlive
// it.
std::optional<std::string_view> indexed_path(std::string_view relative) {
    const std::string_view suffix = core::chunk_index_suffix;
    if (relative.size() <= suffix.size() || relative.substr(relative.size() - suffix.size()) != suffix)
        return std::nullopt;
    return relative.substr(0, relative.size() - suffix.size());
}

std::shared_ptr<const std::string> ChunkIndexCache::index_of(const ManifestFile& file,
                                                             const fs::path& disk_path) {
    // The stamp is taken before the lock, so a file whose size no longer matches the listing is
    // refused without waiting on another request's indexing.
    auto stamp = stamp_of(disk_path);
    if (!stamp || stamp->size != file.size)
        return nullptr;
    std::lock_guard lock(m_mutex);
    if (auto it = m_cache.find(file.path);
        it != m_cache.end() && it->second.stamp == *stamp && it->second.sha256 == file.sha256)
        return it->second.bytes;
    // A failed or mismatching index is not cached, so the next request tries to build it again.
    auto index = core::index_file(disk_path);
    // Changed since the manifest was made: an index of other bytes would only mislead.
    if (!index || index->file_sha256 != file.sha256)
        return nullptr;
    auto bytes = std::make_shared<const std::string>(core::encode_chunk_index(*index));
    m_cache[file.path] = Cached{*stamp, file.sha256, bytes};
    return bytes;
}

Expected<std::size_t> write_chunk_indexes(const fs::path& folder, const Manifest& manifest,
                                          std::uint64_t min_size) {
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec)
        return failure("game folder not found: " + core::path_to_text(folder));
    std::size_t written = 0;
    // Stops at the first failing file, and indexes already written stay on disk. Files below
    // min_size are skipped without a check.
    for (const ManifestFile& file : manifest.files) {
        if (file.size < min_size)
            continue;
        auto disk_path = resolve_inside(root, file.path);
        if (!disk_path)
            return failure(file.path + ": cannot be read");
        auto index = core::index_file(*disk_path);
        if (!index)
            return failure(file.path + ": " + index.error().display());
        if (index->file_sha256 != file.sha256)
            return failure(file.path + ": changed while the manifest was made");
        const fs::path out = root / core::path_from_utf8(file.path + std::string(core::chunk_index_suffix));
        if (auto saved = core::write_file_atomic(out, core::encode_chunk_index(*index)); !saved)
            return failure(core::path_to_text(out) + ": " + saved.error().display());
        ++written;
    }
    return written;
}

}  // namespace refserver
