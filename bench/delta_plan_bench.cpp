// Planning a delta over chunk lists of a file of N GiB in 256 KiB chunks, one of
// them changed: every chunk distinct (random bytes), or all alike (zero padding).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/sync/delta_plan.hpp"

namespace {

constexpr std::uint32_t chunk_bytes = 256 * 1024;

struct Lists {
    core::ChunkIndex index;
    std::vector<core::FileChunk> old;
};

Lists lists(std::size_t gib, bool alike) {
    const std::size_t n = (gib << 30) / chunk_bytes;
    Lists out;
    for (std::size_t i = 0; i < n; ++i) {
        std::array<unsigned char, 16> digest{};
        if (!alike)
            std::memcpy(digest.data(), &i, sizeof i);
        out.old.push_back({i * chunk_bytes, chunk_bytes, digest});
        out.index.chunks.push_back({chunk_bytes, digest});
    }
    out.index.chunks[n / 2].digest.fill(0xff);
    out.index.file_size = static_cast<std::uint64_t>(n) * chunk_bytes;
    return out;
}

void run(benchmark::State& state, bool alike) {
    const Lists l = lists(static_cast<std::size_t>(state.range(0)), alike);
    for (auto _ : state) {
        core::DeltaPlan plan = core::plan_delta(l.index, l.old);
        benchmark::DoNotOptimize(plan.fetch_bytes);
    }
    state.counters["chunks"] = static_cast<double>(l.old.size());
}

void BM_PlanDistinctChunks(benchmark::State& state) {
    run(state, false);
}
void BM_PlanRepeatedChunk(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_PlanDistinctChunks)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanRepeatedChunk)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
