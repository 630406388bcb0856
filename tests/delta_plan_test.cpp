// Planning a delta over chunk lists made up here: which chunks come from the old
// copy, which are fetched and how the misses group into ranges.
#include "core/sync/delta_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t no_copy = core::no_local_copy;

// A chunk written as a letter and a length in KiB; the letter is its content.
struct Piece {
    char tag;
    std::uint32_t kib;
};

std::array<unsigned char, 16> digest_of(char tag) {
    std::array<unsigned char, 16> d{};
    d.fill(static_cast<unsigned char>(tag));
    return d;
}

core::ChunkIndex index_of(const std::vector<Piece>& pieces) {
    core::ChunkIndex index;
    for (const Piece& p : pieces) {
        index.chunks.push_back({p.kib * 1024, digest_of(p.tag)});
        index.file_size += p.kib * 1024;
    }
    return index;
}

std::vector<core::FileChunk> old_of(const std::vector<Piece>& pieces) {
    std::vector<core::FileChunk> out;
    std::uint64_t at = 0;
    for (const Piece& p : pieces) {
        out.push_back({at, p.kib * 1024, digest_of(p.tag)});
        at += p.kib * 1024;
    }
    return out;
}

// Pieces of `kib` KiB each, one per letter of `tags`.
std::vector<Piece> pieces(std::string_view tags, std::uint32_t kib = 64) {
    std::vector<Piece> out;
    for (char c : tags)
        out.push_back({c, kib});
    return out;
}

// What every plan must hold: each copied chunk is found in the old copy with the
// same length and digest, each fetched chunk lies in exactly one range, and the
// ranges add up.
void expect_consistent(const core::DeltaPlan& plan, const core::ChunkIndex& index,
                       const std::vector<core::FileChunk>& old) {
    ASSERT_EQ(plan.old_offset.size(), index.chunks.size());
    std::vector<int> fetched(index.chunks.size(), 0);
    std::uint64_t sum = 0;
    for (const auto& f : plan.fetches) {
        EXPECT_EQ(f.offset, plan.chunk_offset[f.first_chunk]);
        for (std::size_t i = f.first_chunk; i < f.end_chunk; ++i)
            ++fetched[i];
        sum += f.length;
    }
    EXPECT_EQ(sum, plan.fetch_bytes);
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(fetched[i] == 1, plan.old_offset[i] == no_copy);
        EXPECT_LE(fetched[i], 1);
        if (plan.old_offset[i] == no_copy)
            continue;
        auto it = std::find_if(old.begin(), old.end(),
                               [&](const core::FileChunk& c) { return c.offset == plan.old_offset[i]; });
        ASSERT_NE(it, old.end());
        EXPECT_EQ(it->length, index.chunks[i].length);
        EXPECT_EQ(it->digest, index.chunks[i].digest);
    }
}

TEST(PlanDelta, CopiesWhatTheOldCopyHoldsAndFetchesTheRestInRanges) {
    struct Range {
        std::uint64_t offset_kib, length_kib;
        std::size_t first, end;
    };
    struct Case {
        const char* name;
        std::vector<Piece> old_pieces, new_pieces;
        std::vector<Range> fetches;
    };
    std::vector<Piece> colliding = pieces("AB");
    const Case cases[] = {
        {"same", pieces("ABCD"), pieces("ABCD"), {}},
        {"one chunk changed", pieces("ABCDE"), pieces("ABXDE"), {{128, 64, 2, 3}}},
        {"reordered", pieces("ABC"), pieces("CAB"), {}},
        {"nothing in common", pieces("AB"), pieces("XYZ"), {{0, 192, 0, 3}}},
        // 16 KiB between the misses: fetched with them rather than copied.
        {"misses within the merge gap", pieces("ABCDEF", 16), pieces("AXCYEF", 16), {{16, 48, 1, 4}}},
        {"misses beyond the merge gap", pieces("ABCDE"), pieces("AXCYE"), {{64, 64, 1, 2}, {192, 64, 3, 4}}},
        // 20 misses of 256 KiB: no range above 4 MiB.
        {"ranges split at the request limit",
         pieces("A", 256),
         pieces("BCDEFGHIJKLMNOPQRSTU", 256),
         {{0, 4096, 0, 16}, {4096, 1024, 16, 20}}},
        {"same digest, other length", {{'A', 64}, {'B', 64}}, {{'A', 32}, {'B', 64}}, {{0, 32, 0, 1}}},
        {"repeated chunks", pieces("ZZZAZ"), pieces("AZZZZZZB"), {{448, 64, 7, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::ChunkIndex index = index_of(c.new_pieces);
        const auto old = old_of(c.old_pieces);
        const core::DeltaPlan plan = core::plan_delta(index, old);
        ASSERT_EQ(plan.fetches.size(), c.fetches.size());
        for (std::size_t k = 0; k < c.fetches.size(); ++k) {
            EXPECT_EQ(plan.fetches[k].offset, c.fetches[k].offset_kib * 1024);
            EXPECT_EQ(plan.fetches[k].length, c.fetches[k].length_kib * 1024);
            EXPECT_EQ(plan.fetches[k].first_chunk, c.fetches[k].first);
            EXPECT_EQ(plan.fetches[k].end_chunk, c.fetches[k].end);
        }
        expect_consistent(plan, index, old);
    }
}

TEST(PlanDelta, DigestsThatAgreeOnlyInTheirFirstBytesAreDifferentChunks) {
    // The old chunk's digest differs from the wanted one in its last byte only.
    core::ChunkIndex index = index_of(pieces("AB"));
    auto old = old_of(pieces("AB"));
    old[0].digest[15] ^= 1;
    const core::DeltaPlan plan = core::plan_delta(index, old);
    ASSERT_EQ(plan.fetches.size(), 1u);
    EXPECT_EQ(plan.fetches[0].end_chunk, 1u);
    EXPECT_EQ(plan.old_offset[0], no_copy);
    EXPECT_EQ(plan.old_offset[1], 64u * 1024);
}

TEST(PlanDelta, AfterAPartialOnlyTheRestIsFetchedFromTheChunkItEndsIn) {
    // 64 KiB chunks: X Y Z fetched as one range at 64 KiB, W alone at 448 KiB.
    const core::ChunkIndex index = index_of(pieces("AXYZBCDWE"));
    const core::DeltaPlan plan = core::plan_delta(index, old_of(pieces("ABCDE")));
    struct Range {
        std::uint64_t offset_kib, length_kib;
        std::size_t first, end;
    };
    struct Case {
        const char* name;
        std::uint64_t kept;
        std::vector<Range> fetches;
    };
    const std::vector<Range> all = {{64, 192, 1, 4}, {448, 64, 7, 8}};
    const Case cases[] = {
        {"nothing kept", 0, all},
        {"at the start of a range", 64 << 10, all},
        {"inside its first chunk", 100 << 10, all},
        {"at a chunk boundary inside it", 128 << 10, {{128, 128, 2, 4}, {448, 64, 7, 8}}},
        {"inside a later chunk", 150 << 10, {{128, 128, 2, 4}, {448, 64, 7, 8}}},
        {"inside its last chunk", 200 << 10, {{192, 64, 3, 4}, {448, 64, 7, 8}}},
        {"at its end", 256 << 10, {{448, 64, 7, 8}}},
        {"between ranges", 300 << 10, {{448, 64, 7, 8}}},
        {"inside a one-chunk range", 500 << 10, {{448, 64, 7, 8}}},
        {"after every range", 520 << 10, {}},
        {"the whole file", 576 << 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const core::DeltaPlan rest = core::plan_after(plan, c.kept);
        ASSERT_EQ(rest.fetches.size(), c.fetches.size());
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < c.fetches.size(); ++k) {
            EXPECT_EQ(rest.fetches[k].offset, c.fetches[k].offset_kib * 1024);
            EXPECT_EQ(rest.fetches[k].length, c.fetches[k].length_kib * 1024);
            EXPECT_EQ(rest.fetches[k].first_chunk, c.fetches[k].first);
            EXPECT_EQ(rest.fetches[k].end_chunk, c.fetches[k].end);
            sum += c.fetches[k].length_kib * 1024;
        }
        EXPECT_EQ(rest.fetch_bytes, sum);
        EXPECT_EQ(rest.old_offset, plan.old_offset);
    }
}

// Seconds of CPU-bound work, the least of three runs, so a busy machine only
// makes both sides of a comparison slower.
template <typename F>
double least_seconds(F&& f) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

TEST(PlanDelta, GigabytesOfOneRepeatedChunkPlanInLinearTime) {
    // 8 GiB of zero padding cuts into 32768 identical chunks of the largest size;
    // a few other chunks sit among them, one of them new.
    constexpr std::size_t copies = 32768;
    std::vector<Piece> old_pieces(copies, Piece{'0', 256});
    old_pieces[100] = {'A', 256};
    std::vector<Piece> new_pieces = old_pieces;
    new_pieces[copies / 2] = {'X', 64};
    const core::ChunkIndex index = index_of(new_pieces);
    const auto old = old_of(old_pieces);

    core::DeltaPlan plan;
    const double repeated = least_seconds([&] { plan = core::plan_delta(index, old); });
    ASSERT_EQ(plan.fetches.size(), 1u);
    EXPECT_EQ(plan.fetches[0].first_chunk, copies / 2);
    EXPECT_EQ(plan.fetches[0].end_chunk, copies / 2 + 1);
    EXPECT_EQ(plan.fetch_bytes, 64u * 1024);
    EXPECT_EQ(plan.old_offset[100], 100u * 256 * 1024);
    expect_consistent(plan, index, old);

    // The same number of chunks, all different: the work a linear plan does.
    std::vector<core::FileChunk> distinct_old = old;
    core::ChunkIndex distinct_index = index;
    for (std::size_t i = 0; i < copies; ++i) {
        std::memcpy(distinct_old[i].digest.data(), &i, sizeof i);
        std::memcpy(distinct_index.chunks[i].digest.data(), &i, sizeof i);
    }
    core::DeltaPlan distinct_plan;
    const double distinct =
        least_seconds([&] { distinct_plan = core::plan_delta(distinct_index, distinct_old); });
    EXPECT_EQ(distinct_plan.fetch_bytes, 64u * 1024);
    // A walk over every copy per lookup takes hundreds of times longer.
    EXPECT_LE(repeated, 10 * distinct) << "repeated " << repeated << " s, distinct " << distinct << " s";
}

}  // namespace
