/*
 * Writes and reads the chunk index's binary form, and builds an index from a file on disk.
 * encode_chunk_index lays down an 80-byte header of little-endian fields, then one 20-byte record
 * per chunk. decode_chunk_index reads the same layout back and refuses any header, length or chunk
 * size that does not fit. index_file runs the chunker over a file and gathers its records, size
 * and whole-file digest.
 */
#include "core/sync/chunk_index.hpp"

#include <cstring>

#include "core/base/text.hpp"

namespace core {

namespace {

constexpr char chunk_index_magic[8] = {'Q', 'V', 'C', 'D', 'X', '\r', '\n', '\x1a'};

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}

// Builds a little-endian value of `width` bytes from `at`, starting at the highest byte and
// shifting each lower one in: bytes 01 02 00 00 read as 0x0201. The caller checks that the bytes
// exist.
std::uint64_t get_le(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

LauncherError bad_index(std::string why) {
    return LauncherError::verification("chunk index", std::move(why));
}

}  // namespace

// Every chunk before the last is at least chunk_min_size, so a file has at most file_size /
// chunk_min_size + 1 chunks. A 64 MiB file allows 80 + 20 × 4097 = 82020 bytes.
std::uint64_t max_chunk_index_bytes(std::uint64_t file_size) {
    return chunk_index_header_bytes + chunk_record_bytes * (file_size / chunk_min_size + 1);
}

std::string encode_chunk_index(const ChunkIndex& index) {
    std::string out(chunk_index_magic, sizeof chunk_index_magic);
    put_u32(out, chunk_index_version);
    put_u32(out, chunk_min_size);
    put_u32(out, chunk_avg_size);
    put_u32(out, chunk_max_size);
    put_u64(out, gear_seed);
    put_u64(out, index.file_size);
    // Packs the 64 hex digits into 32 raw bytes, with the first digit of each pair in the high
    // nibble.
    for (std::size_t i = 0; i + 1 < index.file_sha256.size() && i < 64; i += 2)
        out.push_back(
            static_cast<char>(hex_digit(index.file_sha256[i]) << 4 | hex_digit(index.file_sha256[i + 1])));
    put_u64(out, index.chunks.size());
    out.reserve(out.size() + index.chunks.size() * chunk_record_bytes);
    for (const ChunkRecord& c : index.chunks) {
        put_u32(out, c.length);
        out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
    }
    return out;
}

Result<ChunkIndex> decode_chunk_index(std::string_view bytes) {
    if (bytes.size() < chunk_index_header_bytes ||
        std::memcmp(bytes.data(), chunk_index_magic, sizeof chunk_index_magic) != 0)
        return fail(bad_index("not a chunk index"));
    // Header offsets: version at 8, the three chunk sizes at 12, 16 and 20, gear seed at 24, file
    // size at 32, the 32-byte digest at 40 and the chunk count at 72.
    if (get_le(bytes, 8, 4) != chunk_index_version || get_le(bytes, 12, 4) != chunk_min_size ||
        get_le(bytes, 16, 4) != chunk_avg_size || get_le(bytes, 20, 4) != chunk_max_size ||
        get_le(bytes, 24, 8) != gear_seed)
        return fail(bad_index("other version or chunking parameters"));
    ChunkIndex index;
    index.file_size = get_le(bytes, 32, 8);
    index.file_sha256 = hex_lower(reinterpret_cast<const unsigned char*>(bytes.data() + 40), 32);
    const std::uint64_t count = get_le(bytes, 72, 8);
    // The record area must be a whole number of 20-byte records and hold exactly `count` of them,
    // so the resize below never allocates more than the input holds.
    if (bytes.size() > max_chunk_index_bytes(index.file_size) ||
        count != (bytes.size() - chunk_index_header_bytes) / chunk_record_bytes ||
        (bytes.size() - chunk_index_header_bytes) % chunk_record_bytes != 0)
        return fail(bad_index("length does not fit its chunk count"));
    index.chunks.resize(count);
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = chunk_index_header_bytes + i * chunk_record_bytes;
        ChunkRecord& c = index.chunks[i];
        c.length = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        // Only the last chunk may be shorter than the minimum.
        if (c.length == 0 || c.length > chunk_max_size || (c.length < chunk_min_size && i + 1 != count))
            return fail(bad_index("chunk length out of range"));
        std::memcpy(c.digest.data(), bytes.data() + at + 4, c.digest.size());
        total += c.length;
    }
    // With every length already in range, this sum keeps each chunk's offset inside the file.
    if (total != index.file_size)
        return fail(bad_index("chunk lengths do not add up to the file size"));
    return index;
}

Result<ChunkIndex> index_file(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
    ChunkIndex index;
    // The chunker writes index.file_sha256 directly. A cancel or read failure drops the partly
    // built index.
    auto scanned = chunk_file(
        path,
        [&](const FileChunk& c) {
            index.chunks.push_back(ChunkRecord{c.length, c.digest});
            index.file_size += c.length;
        },
        &index.file_sha256, cancel);
    if (!scanned)
        return fail(scanned.error());
    return index;
}

}  // namespace core
