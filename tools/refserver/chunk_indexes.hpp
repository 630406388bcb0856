#pragma once

// Chunk indexes ("{path}.cdx") of the large published files: made on first
// request and kept while the file is unchanged (`serve`), or written beside
// the files for a static server (`manifest --chunk-index`).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "refserver/expected.hpp"
#include "refserver/file_stamp.hpp"
#include "refserver/manifest.hpp"

namespace refserver {

// The listed file an index request names ("{path}.cdx"), if it ends so.
std::optional<std::string_view> indexed_path(std::string_view relative);

class ChunkIndexCache {
  public:
    // The index of `file` (read from `disk_path`), or empty when the file no
    // longer has the listed size and digest.
    std::shared_ptr<const std::string> index_of(const ManifestFile& file,
                                                const std::filesystem::path& disk_path);

  private:
    struct Cached {
        FileStamp stamp;
        std::string sha256;
        std::shared_ptr<const std::string> bytes;
    };
    // Held while an index is made, so a file is chunked once however many ask.
    std::mutex m_mutex;
    std::map<std::string, Cached, std::less<>> m_cache;
};

// Writes "{path}.cdx" beside every listed file of at least `min_size` bytes;
// returns how many were written.
Expected<std::size_t> write_chunk_indexes(const std::filesystem::path& folder, const Manifest& manifest,
                                          std::uint64_t min_size);

}  // namespace refserver
