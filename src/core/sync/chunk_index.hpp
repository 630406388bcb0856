#pragma once

// The chunk index "{path}.cdx" of a large game file: the chunker's parameters,
// the file's size and SHA-256, and per chunk its length and the first 16 bytes
// of its SHA-256. A launcher with an older copy of the file fetches only the
// chunks it lacks. The format is described in docs/chunk-index.md.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/sync/chunker.hpp"

namespace core {

inline constexpr std::string_view chunk_index_suffix = ".cdx";
inline constexpr std::uint32_t chunk_index_version = 1;
inline constexpr std::size_t chunk_index_header_bytes = 80;
inline constexpr std::size_t chunk_record_bytes = 20;
// Files below this size are fetched whole: their index would save little.
inline constexpr std::uint64_t delta_min_file_size = 64ull << 20;

struct ChunkRecord {
    std::uint32_t length = 0;
    std::array<unsigned char, 16> digest{};
};

struct ChunkIndex {
    std::uint64_t file_size = 0;
    std::string file_sha256;  // 64 lower-case hex digits
    std::vector<ChunkRecord> chunks;
};

// The largest index a file of `file_size` bytes can have (every chunk but the
// last at the minimum size); anything longer is refused unread.
std::uint64_t max_chunk_index_bytes(std::uint64_t file_size);

std::string encode_chunk_index(const ChunkIndex& index);

// Refuses anything but a well-formed index of this version and these chunker
// parameters whose chunk lengths add up to the file size.
Result<ChunkIndex> decode_chunk_index(std::string_view bytes);

// Chunks and hashes a file into its index.
Result<ChunkIndex> index_file(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

}  // namespace core
