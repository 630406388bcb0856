#pragma once

// Which chunks of a new file an old copy already holds, and the single byte
// ranges that fetch the rest.
#include <cstdint>
#include <vector>

#include "core/sync/chunk_index.hpp"
#include "core/sync/chunker.hpp"

namespace core {

inline constexpr std::uint64_t no_local_copy = UINT64_MAX;

// Consecutive chunks of the new file fetched with one request.
struct DeltaFetch {
    std::uint64_t offset = 0;  // in the new file
    std::uint64_t length = 0;
    std::size_t first_chunk = 0;
    std::size_t end_chunk = 0;  // one past the last
};

struct DeltaPlan {
    std::vector<std::uint64_t> chunk_offset;  // per chunk of the new file
    std::vector<std::uint64_t> old_offset;    // per chunk: where the old copy holds it, or no_local_copy
    std::vector<DeltaFetch> fetches;          // in file order
    std::uint64_t fetch_bytes = 0;
};

struct DeltaLimits {
    // Misses this close together are fetched as one range, gap included:
    // a request costs more than a few KiB of bytes.
    std::uint64_t merge_gap = 32 * 1024;
    // Each request stays this small, so its bytes can be held in memory until written.
    std::uint64_t max_request = 4ull << 20;
};

DeltaPlan plan_delta(const ChunkIndex& index, const std::vector<FileChunk>& old_chunks,
                     const DeltaLimits& limits = {});

// What is left of `plan` once a partial holds the new file's first `kept` bytes:
// ranges wholly inside them are dropped and the one they end in is cut to start
// at the chunk they end in, which is fetched whole because its digest covers all of it.
DeltaPlan plan_after(DeltaPlan plan, std::uint64_t kept);

}  // namespace core
