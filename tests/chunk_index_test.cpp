// The chunker and the chunk index format: fixed vectors catch any change of the
// gear table or the parameters, which would make every published index useless.
#include "core/sync/chunk_index.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "core/platform/sha256.hpp"
#include "core/sync/chunker.hpp"
#include "core/sync/delta_plan.hpp"
#include "support/temp_dir.hpp"

namespace {

// xorshift64 from `seed`, the top byte of each step: the buffer docs/chunk-index.md names.
std::string seeded_bytes(std::size_t size, std::uint64_t seed) {
    // Each output byte is the top 8 bits of the xorshift64 state after its three shift-xor steps,
    // and the state carries from byte to byte, so a given size and seed always give the same bytes
    // and a shorter buffer is a prefix of a longer one with the same seed.
    std::string out(size, '\0');
    std::uint64_t s = seed;
    for (auto& c : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = static_cast<char>(s >> 56);
    }
    return out;
}

// Walks the buffer chunk by chunk, asking next_chunk_length how long the chunk starting at `at`
// is, and returns the running end offsets; for example, chunk lengths 91888 and 68470 give ends
// {91888, 160358}, and an empty buffer gives no ends.
std::vector<std::size_t> cut_ends(std::string_view data) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at < data.size()) {
        at += core::next_chunk_length(data.substr(at));
        ends.push_back(at);
    }
    return ends;
}

// Builds the index from the in-memory buffer: the whole size, the SHA-256 hex of all bytes, and
// one record per chunk holding its length narrowed to 32 bits and chunk_digest of its bytes; for
// example, ends {91888, 160358} give records of lengths 91888 and 68470.
core::ChunkIndex index_of(std::string_view data) {
    core::ChunkIndex index;
    index.file_size = data.size();
    index.file_sha256 = core::sha256_hex(data);
    std::size_t at = 0;
    for (std::size_t end : cut_ends(data)) {
        index.chunks.push_back(
            {static_cast<std::uint32_t>(end - at), core::chunk_digest(data.substr(at, end - at))});
        at = end;
    }
    return index;
}

// Pins the gear table entries at indices 0 and 255, so a change in how the table is generated
// fails here, before it shows up only as moved boundaries.
TEST(Chunker, GearTableIsSplitMix64FromTheFormatSeed) {
    EXPECT_EQ(core::gear_table()[0], 0x69e637ec00a9ecc2ull);
    EXPECT_EQ(core::gear_table()[255], 0x739afa238afc67bbull);
}

// 4 << 20 is 4194304 bytes; seed 1 must give exactly 55 chunks with these first twelve ends, and
// the last end must be the buffer size, so no tail is dropped.
TEST(Chunker, BoundariesOfTheSeededBufferAreFixed) {
    const auto ends = cut_ends(seeded_bytes(4 << 20, 1));
    const std::vector<std::size_t> first{91888,  160358, 222792, 265077, 335211, 439733,
                                         510863, 576582, 612694, 681287, 758146, 846836};
    ASSERT_EQ(ends.size(), 55u);
    EXPECT_EQ(std::vector<std::size_t>(ends.begin(), ends.begin() + 12), first);
    EXPECT_EQ(ends.back(), 4u << 20);
}

TEST(Chunker, LengthsStayWithinTheLimits) {
    struct Case {
        const char* name;
        std::string data;
    };
    const Case cases[] = {
        {"random", seeded_bytes(3 << 20, 9)},
        // A hash that never cuts: every chunk is cut at the maximum.
        {"zeros", std::string(3 << 20, '\0')},
        {"shorter than the minimum", seeded_bytes(1000, 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ends = cut_ends(c.data);
        std::size_t at = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const std::size_t length = ends[i] - at;
            EXPECT_LE(length, core::chunk_max_size);
            // Only the last chunk may fall below chunk_min_size, because it takes whatever bytes
            // are left; every chunk, the last included, must stay within chunk_max_size.
            if (i + 1 < ends.size())
                EXPECT_GE(length, core::chunk_min_size);
            at = ends[i];
        }
        // The ends must cover the data exactly: no gap and no overshoot at the tail.
        EXPECT_EQ(at, c.data.size());
    }
}

// The streaming chunk_file must cut where cut_ends cuts over the same bytes in memory, and the
// whole-file digest it fills in must equal the one-shot SHA-256.
TEST(Chunker, FileScanCutsAsTheBufferDoes) {
    // Larger than the scan's read block, so cuts fall across block ends.
    const std::string data = seeded_bytes(20 << 20, 3);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "f", data);
    std::vector<std::size_t> ends;
    std::string digest;
    ASSERT_TRUE(core::chunk_file(
        dir / "f", [&](const core::FileChunk& c) { ends.push_back(c.offset + c.length); }, &digest));
    EXPECT_EQ(ends, cut_ends(data));
    EXPECT_EQ(digest, core::sha256_hex(data));
}

TEST(Chunker, AnEditMovesOnlyNearbyBoundaries) {
    std::string data = seeded_bytes(4 << 20, 1);
    const auto before = cut_ends(data);
    data.insert(2 << 20, "inserted bytes");
    const auto after = cut_ends(data);
    std::size_t shared = 0;
    for (std::size_t end : before)
        shared += std::count(after.begin(), after.end(), end < (2 << 20) ? end : end + 14);
    // At most two old boundaries may be lost, namely those next to the insertion.
    EXPECT_GE(shared + 2, before.size());
}

TEST(ChunkIndex, RoundTripsAndRefusesWhatDoesNotAddUp) {
    const std::string data = seeded_bytes(1 << 20, 5);
    const core::ChunkIndex index = index_of(data);
    const std::string bytes = core::encode_chunk_index(index);
    // The encoding is a fixed header followed by fixed-size records, so its size follows from the
    // chunk count alone: chunk_index_header_bytes + chunk_record_bytes × n.
    ASSERT_EQ(bytes.size(), core::chunk_index_header_bytes + core::chunk_record_bytes * index.chunks.size());
    auto decoded = core::decode_chunk_index(bytes);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->file_size, data.size());
    EXPECT_EQ(decoded->file_sha256, index.file_sha256);
    ASSERT_EQ(decoded->chunks.size(), index.chunks.size());
    EXPECT_EQ(decoded->chunks.back().digest, index.chunks.back().digest);

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Copies the valid encoding and overwrites the single byte at `at`, so each bad case differs
    // from a good index in one place only.
    auto with = [&](std::size_t at, char value) {
        std::string out = bytes;
        out[at] = value;
        return out;
    };
    // Each case breaks the field its name gives; "one record more" appends a zeroed record, so the
    // decoder must check the count against the length and not just read the header; "zero-length
    // chunk" zeroes the four bytes from 80.
    const Case bad[] = {
        {"empty", ""},
        {"other magic", with(0, 'X')},
        {"other version", with(8, 2)},
        {"other minimum", with(13, 0x41)},
        {"other seed", with(24, 1)},
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"one record more", bytes + std::string(core::chunk_record_bytes, '\0')},
        {"lengths do not add up", with(32, static_cast<char>(bytes[32] + 1))},
        {"chunk count wrong", with(72, static_cast<char>(bytes[72] + 1))},
        {"zero-length chunk", with(80, 0).replace(81, 3, 3, '\0')},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(core::decode_chunk_index(c.bytes));
    }
}

TEST(ChunkIndex, IndexOfAFileMatchesTheBufferAndItsSizeIsBounded) {
    const std::string data = seeded_bytes(3 << 20, 11);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "f", data);
    auto index = core::index_file(dir / "f");
    ASSERT_TRUE(index);
    EXPECT_EQ(core::encode_chunk_index(*index), core::encode_chunk_index(index_of(data)));
    EXPECT_LE(core::encode_chunk_index(*index).size(), core::max_chunk_index_bytes(data.size()));
    // Even a file of minimum-size chunks fits: for 2 GiB, 131073 records after the header.
    EXPECT_EQ(core::max_chunk_index_bytes(2ull << 30), 80u + 20u * 131073u);
}

// Checks plan_delta against byte-exact truth. The new file's chunks either come from the old copy
// at old_offset or are fetched in ranges.
TEST(DeltaPlan, FetchesWhatTheOldCopyLacksInFewRanges) {
    const std::string old_data = seeded_bytes(8 << 20, 21);
    // Reports the old copy's chunks as offset, length and digest, in the same form chunk_file
    // hands to its callback.
    auto old_chunks = [&](std::string_view data) {
        std::vector<core::FileChunk> out;
        std::size_t at = 0;
        for (std::size_t end : cut_ends(data)) {
            out.push_back(
                {at, static_cast<std::uint32_t>(end - at), core::chunk_digest(data.substr(at, end - at))});
            at = end;
        }
        return out;
    };
    struct Case {
        const char* name;
        std::string new_data;
        std::uint64_t changed;
    };
    std::string edited = old_data;
    // Overwrites 1000 bytes in place at 1, 2, 3 and 4 MiB, so the size stays the same and exactly
    // 4000 bytes are new.
    for (int i = 1; i <= 4; ++i)
        edited.replace(static_cast<std::size_t>(i) << 20, 1000, seeded_bytes(1000, 100 + i));
    // `changed` counts only the bytes the old copy lacks: a deletion or a truncation needs nothing
    // new, so both expect 0.
    const Case cases[] = {
        {"same", old_data, 0},
        {"four scattered edits", edited, 4000},
        {"1 MiB inserted", old_data.substr(0, 3 << 20) + seeded_bytes(1 << 20, 7) + old_data.substr(3 << 20),
         1 << 20},
        {"1 MiB deleted", old_data.substr(0, 3 << 20) + old_data.substr(4 << 20), 0},
        {"tail appended", old_data + seeded_bytes(2 << 20, 8), 2 << 20},
        {"truncated", old_data.substr(0, 5 << 20), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const core::ChunkIndex index = index_of(c.new_data);
        const core::DeltaPlan plan = core::plan_delta(index, old_chunks(old_data));
        // Each change costs at most the chunks around it.
        EXPECT_LE(plan.fetch_bytes, c.changed + 2 * core::chunk_max_size * 4);
        // Changed bytes cannot be copied from the old copy, so the plan must fetch at least that
        // many.
        EXPECT_GE(plan.fetch_bytes, c.changed);
        std::uint64_t sum = 0;
        for (const auto& f : plan.fetches) {
            // Each fetch stays within the default max_request, starts at its first chunk's offset
            // in the new file, and covers only chunks that have no local copy.
            EXPECT_LE(f.length, core::DeltaLimits{}.max_request);
            EXPECT_EQ(f.offset, plan.chunk_offset[f.first_chunk]);
            for (std::size_t i = f.first_chunk; i < f.end_chunk; ++i)
                EXPECT_EQ(plan.old_offset[i], core::no_local_copy);
            sum += f.length;
        }
        // fetch_bytes must equal the sum of the fetch lengths: no byte is counted twice or left
        // out.
        EXPECT_EQ(sum, plan.fetch_bytes);
        // Every chunk the plan copies is the same bytes in the old copy.
        for (std::size_t i = 0; i < index.chunks.size(); ++i)
            if (plan.old_offset[i] != core::no_local_copy)
                EXPECT_EQ(old_data.substr(plan.old_offset[i], index.chunks[i].length),
                          c.new_data.substr(plan.chunk_offset[i], index.chunks[i].length));
    }
}

}  // namespace
