#pragma once

// The content-defined chunker of the chunk index: a gear rolling hash in the
// FastCDC style (normalised chunking). Its parameters and gear table are part of
// the index format (docs/chunk-index.md), so old and new copies of a file cut
// at the same places wherever their bytes agree.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/result.hpp"

namespace core {

inline constexpr std::uint32_t chunk_min_size = 16 * 1024;
inline constexpr std::uint32_t chunk_avg_size = 64 * 1024;
inline constexpr std::uint32_t chunk_max_size = 256 * 1024;
inline constexpr std::uint64_t gear_seed = 0x6364785f67656172ull;  // "cdx_gear"

// Before the average size a cut needs the top 18 bits of the hash clear, after it
// the top 14: the gear hash shifts left, so its high bits depend on the last
// 64 bytes while its low bits see only the last few.
inline constexpr std::uint64_t chunk_mask_small = ~0ull << (64 - 18);
inline constexpr std::uint64_t chunk_mask_large = ~0ull << (64 - 14);

// gear[i] = the i-th (0-based) output of SplitMix64 started from gear_seed.
const std::array<std::uint64_t, 256>& gear_table();

// The length of the chunk that starts `data`: all of it when no more than the
// minimum size, never more than the maximum size.
std::size_t next_chunk_length(std::string_view data);

// A chunk of a file: where it starts, its length and the first 16 bytes of its SHA-256.
struct FileChunk {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::array<unsigned char, 16> digest{};
};

// Cuts a whole file into chunks, calling `each` in order; `file_sha256` (when not
// null) receives the digest of the whole file as 64 lower-case hex digits. The
// file is read once; a set `cancel` ends the scan with LauncherError::Cancelled.
Result<void> chunk_file(const std::filesystem::path& path, const std::function<void(const FileChunk&)>& each,
                        std::string* file_sha256 = nullptr, const std::atomic<bool>* cancel = nullptr);

// The first 16 bytes of a piece's SHA-256.
std::array<unsigned char, 16> chunk_digest(std::string_view piece);

}  // namespace core
