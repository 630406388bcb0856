// What a signed manifest costs the launcher: reading the signature and
// checking it over a 100,000-file manifest.gz (BLAKE2b-512 of the compressed
// file, two Ed25519 verifications), as it happens once per synchronisation.
#include <benchmark/benchmark.h>

#include <string>

#include "core/platform/sha256.hpp"
#include "core/release/release_signature.hpp"
#include "support/gzip.hpp"
#include "support/test_signer.hpp"

namespace {

std::string manifest_gz(std::size_t lines) {
    std::string text;
    for (std::size_t i = 0; i < lines; ++i)
        text += core::sha256_hex(std::to_string(i)) + ' ' + std::to_string((i * 2654435761u) % (64u << 20)) +
                " 0 data/dir" + std::to_string(i % 500) + "/sub/file_" + std::to_string(i) + ".pak\n";
    return testsupport::gzip(text);
}

void BM_VerifyManifestSignature(benchmark::State& state) {
    static const std::string gz = manifest_gz(100000);
    static const testsupport::TestSigner signer;
    static const std::string minisig = signer.sign(gz, "seq=1 expires=1900000000");
    const std::vector<core::ReleaseKey> keys{signer.release_key()};
    for (auto _ : state) {
        auto signature = core::ReleaseSignature::read(minisig, keys, "manifest.gz");
        if (!signature || !signature->check_file(core::blake2b_512(gz)))
            state.SkipWithError("the signature did not verify");
    }
    state.counters["manifest_gz_bytes"] = static_cast<double>(gz.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * gz.size()));
}
BENCHMARK(BM_VerifyManifestSignature)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
