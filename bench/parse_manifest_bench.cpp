// Parser throughput. BM_ParseManifest uses a generated 100,000-line manifest;
// with QV_BENCH_MANIFEST=path/to/manifest.gz the same is measured on that file,
// alone and together with decompressing it in memory.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/platform/sha256.hpp"
#include "core/server/manifest.hpp"

namespace {

// Each line is a 64-hex SHA-256 of the index, a size, a 0 and a path, so for i = 0 it reads
// "<hash> 0 0 data/dir0/sub/file_0 copy.pak".
std::string generated_manifest(std::size_t lines) {
    std::string text;
    // About 110 bytes per line covers the hash, the numbers and the path, so the text is allocated
    // roughly once rather than grown repeatedly.
    text.reserve(lines * 110);
    for (std::size_t i = 0; i < lines; ++i) {
        text += core::sha256_hex(std::to_string(i));
        text += ' ';
        // The modulo keeps every size below 64 MiB; for i = 1 it gives 2654435761 % 67108864 =
        // 37190065.
        text += std::to_string((i * 2654435761u) % (64u << 20));
        text += " 0 data/dir";
        text += std::to_string(i % 500);
        text += "/sub/file_";
        text += std::to_string(i);
        // Every seventh index (0, 7, 14, …) gets a file name with a space in it, so the parser
        // also meets paths containing spaces.
        text += i % 7 == 0 ? " copy.pak\n" : ".pak\n";
    }
    return text;
}

// Binary mode keeps the compressed bytes unchanged; an unopenable path gives nullopt rather than
// an empty string.
std::optional<std::string> read_whole(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string gunzip(const std::string& gz) {
    std::string out;
    z_stream z{};
    // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer rather than a raw zlib
    // stream.
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    char buffer[32 * 1024];
    int rc = Z_OK;
    // Inflates 32 KiB at a time and stops at the first return other than Z_OK, normally
    // Z_STREAM_END at the end of the data.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        // What this call produced is the buffer size minus the space inflate left unused.
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return out;
}

// Each timed iteration parses the whole text; entries keeps the last count, and DoNotOptimize
// stops the parsed list from being optimised away.
void parse(benchmark::State& state, const std::string& text) {
    std::size_t entries = 0;
    for (auto _ : state) {
        auto list = core::parse_manifest(text);
        entries = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseManifest(benchmark::State& state) {
    // Static, so the manifest is generated once and outside any timed loop.
    static const std::string text = generated_manifest(100000);
    parse(state, text);
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond);

void BM_ParseManifestFile(benchmark::State& state) {
    // The environment variable is read and the file loaded only on the first call.
    static const std::optional<std::string> gz = [] {
        const char* path = std::getenv("QV_BENCH_MANIFEST");
        return path ? read_whole(path) : std::nullopt;
    }();
    if (!gz) {
        state.SkipWithError("set QV_BENCH_MANIFEST to a manifest.gz");
        return;
    }
    // Decompressed once, so this benchmark times parsing alone.
    static const std::string text = gunzip(*gz);
    parse(state, text);
}
BENCHMARK(BM_ParseManifestFile)->Unit(benchmark::kMillisecond);

void BM_GunzipAndParseManifestFile(benchmark::State& state) {
    const char* path = std::getenv("QV_BENCH_MANIFEST");
    static const std::optional<std::string> gz = path ? read_whole(path) : std::nullopt;
    if (!gz) {
        state.SkipWithError("set QV_BENCH_MANIFEST to a manifest.gz");
        return;
    }
    std::size_t entries = 0;
    for (auto _ : state) {
        // Decompression sits inside the loop here, so each iteration times gunzip plus parse.
        auto list = core::parse_manifest(gunzip(*gz));
        entries = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["entries_per_second"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GunzipAndParseManifestFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
