/*
 * Builds the gear table at compile time, finds content-defined cut points with it, and cuts whole
 * files into digested chunks. chunk_file reads 8 MiB blocks into one buffer and carries the uncut
 * tail forward. next_chunk_length picks each cut, hash_chunks digests a block's chunks in
 * parallel, and the callback then sees them in file order. The whole-file SHA-256 is fed from the
 * raw reads, so it does not depend on where the cuts fall.
 */
#include "core/sync/chunker.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/base/worker_pool.hpp"
#include "core/platform/common.hpp"
#include "core/platform/sha256.hpp"

namespace core {

namespace {

// Each entry advances the state by a fixed increment and mixes it with two multiply-xorshift
// rounds. The table depends only on gear_seed, so every build cuts in the same places.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = gear_seed;
    for (auto& value : table) {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        value = z ^ (z >> 31);
    }
    return table;
}

constexpr std::array<std::uint64_t, 256> gear = make_gear_table();

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// Reads big blocks: a chunk never spans more than the carried tail and one block.
constexpr std::size_t read_block = 8u << 20;

// Cutting is sequential, but the chunks of a block are hashed on a few threads:
// SHA-256 costs about as much as the gear hash.
void hash_chunks(std::vector<FileChunk>& chunks, const char* block, std::uint64_t block_offset) {
    // The clamp turns a reported 0 into 1. Workers claim chunk indices from the shared counter
    // until none remain.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::atomic<std::size_t> next{0};
    run_workers(static_cast<unsigned>(std::min<std::size_t>(threads, chunks.size())), [&](unsigned) {
        for (std::size_t i; (i = next.fetch_add(1)) < chunks.size();) {
            FileChunk& c = chunks[i];
            // The first cut chunk starts at the buffer's start, so offset minus block_offset gives
            // its place there.
            c.digest = chunk_digest(std::string_view(block + (c.offset - block_offset), c.length));
        }
    });
}

}  // namespace

const std::array<std::uint64_t, 256>& gear_table() {
    return gear;
}

std::size_t next_chunk_length(std::string_view data) {
    std::size_t n = data.size();
    if (n <= chunk_min_size)
        return n;
    n = std::min<std::size_t>(n, chunk_max_size);
    const std::size_t normal = std::min<std::size_t>(n, chunk_avg_size);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::uint64_t h = 0;
    // The hash starts at zero at the minimum size. A match at byte i includes that byte, giving i
    // + 1. Example: 100000 bytes with no match scan to 65536 under the small mask, then to 100000
    // under the large one, and return 100000.
    std::size_t i = chunk_min_size;
    for (; i < normal; ++i) {
        h = (h << 1) + gear[p[i]];
        if ((h & chunk_mask_small) == 0)
            return i + 1;
    }
    for (; i < n; ++i) {
        h = (h << 1) + gear[p[i]];
        if ((h & chunk_mask_large) == 0)
            return i + 1;
    }
    return n;
}

std::array<unsigned char, 16> chunk_digest(std::string_view piece) {
    Sha256 sha;
    sha.update(piece);
    const std::string hex = sha.finish_hex();
    std::array<unsigned char, 16> out{};
    // Only the first 32 hex digits are converted, which keeps 16 bytes.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    return out;
}

Result<void> chunk_file(const std::filesystem::path& path, const std::function<void(const FileChunk&)>& each,
                        std::string* file_sha256, const std::atomic<bool>* cancel) {
    std::ifstream in(platform::stream_path(path), std::ios::binary);
    if (!in)
        return fail(LauncherError::io("cannot read " + path_to_text(path)));
    // Fewer than chunk_max_size bytes stay held after each pass, so a full block fits behind them.
    auto buffer = std::make_unique_for_overwrite<char[]>(read_block + chunk_max_size);
    std::unique_ptr<Sha256> whole = file_sha256 ? std::make_unique<Sha256>() : nullptr;
    std::vector<FileChunk> cut;
    std::size_t held = 0;  // bytes carried over, not yet cut
    std::uint64_t offset = 0;
    bool at_end = false;
    while (!at_end || held > 0) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return fail(LauncherError::cancelled());
        if (!at_end) {
            in.read(buffer.get() + held, static_cast<std::streamsize>(read_block));
            const auto got = static_cast<std::size_t>(in.gcount());
            if (whole)
                whole->update(buffer.get() + held, got);
            held += got;
            // A short read sets the fail state; it is a read error only when end of file is not
            // also set.
            at_end = !in;
            if (at_end && !in.eof())
                return fail(LauncherError::io("cannot read " + path_to_text(path)));
        }
        std::size_t used = 0;
        cut.clear();
        // Without the end in sight, a cut needs a whole maximum chunk ahead of it.
        while (held - used > 0 && (at_end || held - used >= chunk_max_size)) {
            const std::size_t length = next_chunk_length(std::string_view(buffer.get() + used, held - used));
            cut.push_back(FileChunk{offset, static_cast<std::uint32_t>(length), {}});
            offset += length;
            used += length;
        }
        hash_chunks(cut, buffer.get(), cut.empty() ? 0 : cut.front().offset);
        for (const FileChunk& c : cut)
            each(c);
        // The tail may overlap its destination, hence memmove. Once the end is reached, everything
        // gets cut and held drops to 0.
        std::memmove(buffer.get(), buffer.get() + used, held - used);
        held -= used;
    }
    if (file_sha256)
        *file_sha256 = whole->finish_hex();
    return {};
}

}  // namespace core
