// Writes a benchmark corpus: pseudo-random files under OUT/files, the manifest
// that lists them (OUT/manifest.txt) and its gzip (OUT/manifest.gz).
//
//   qv_bench_corpus KIND OUT [SCALE]
//
// KIND    big       32 files of 32 MiB (1 GiB)
//         big4      128 files of 32 MiB (4 GiB)
//         mixed     2,000 files of 4 KiB to 2 MiB (log-uniform) plus 3 of 128 MiB (about 1 GiB)
//         tiny      50,000 files of 1 to 8 KiB in 1,000 nested folders (about 225 MB)
//         manifest  a 100,000-line manifest whose files do not exist
// SCALE   multiplies the file counts (and the size of the three large mixed files); default 1
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// Each call adds a fixed constant to state and scrambles the sum with xor-shifts and multiplies,
// so the whole stream follows from the seed alone.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2 to the power -53, giving a value in [0, 1) that a
    // double holds exactly.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

struct Writer {
    fs::path root;
    std::string manifest;
    // A fixed seed makes the same KIND and SCALE write the same names, sizes and bytes on every
    // run.
    Rng rng{12345};
    std::vector<std::uint64_t> buffer = std::vector<std::uint64_t>(1 << 17);  // 1 MiB
    std::uint64_t files = 0, bytes = 0;

    // Streams size bytes into OUT/files/path in pieces of at most 1 MiB, hashing exactly the bytes
    // written. The manifest line (digest, size, 0, path) and the totals are only added once the
    // file is closed without error.
    bool add(const std::string& path, std::uint64_t size) {
        fs::path target = root / "files" / path;
        fs::create_directories(target.parent_path());
        std::FILE* f = std::fopen(target.c_str(), "wb");
        if (!f) {
            std::perror(target.c_str());
            return false;
        }
        core::Sha256 sha;
        std::uint64_t left = size;
        while (left > 0) {
            // When n is not a multiple of 8, one extra word is filled and only its first bytes are
            // used: size 4097 fills 513 words (4104 bytes) and hashes and writes 4097.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() * 8));
            for (std::size_t i = 0; i < (n + 7) / 8; ++i)
                buffer[i] = rng.next();
            sha.update(buffer.data(), n);
            if (std::fwrite(buffer.data(), 1, n, f) != n) {
                std::perror(target.c_str());
                std::fclose(f);
                return false;
            }
            left -= n;
        }
        if (std::fclose(f) != 0)
            return false;
        manifest += sha.finish_hex() + " " + std::to_string(size) + " 0 " + path + "\n";
        ++files;
        bytes += size;
        return true;
    }

    // Lists a file without creating it: the digest is 64 random hex digits, not a hash of any
    // content. The size still counts toward bytes, so the summary reports listed sizes.
    void add_listed_only(const std::string& path, std::uint64_t size) {
        char digest[65];
        for (int i = 0; i < 64; ++i)
            digest[i] = "0123456789abcdef"[rng.next() & 15];
        digest[64] = 0;
        manifest += std::string(digest) + " " + std::to_string(size) + " 0 " + path + "\n";
        ++files;
        bytes += size;
    }

    bool finish() {
        std::FILE* text = std::fopen((root / "manifest.txt").c_str(), "wb");
        if (!text || std::fwrite(manifest.data(), 1, manifest.size(), text) != manifest.size() ||
            std::fclose(text) != 0)
            return false;
        // The gzip copy is written at compression level 6.
        gzFile gz = gzopen((root / "manifest.gz").c_str(), "wb6");
        if (!gz || gzwrite(gz, manifest.data(), static_cast<unsigned>(manifest.size())) <= 0 ||
            gzclose(gz) != Z_OK)
            return manifest.empty();
        return true;
    }
};

// Zero-pads n to width digits; wider numbers stay whole: ("data/big_", 7, 3) gives data/big_007,
// 1234 gives data/big_1234.
std::string numbered(const char* prefix, std::uint64_t n, int width) {
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return prefix + digits;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qv_bench_corpus big|big4|mixed|tiny|manifest OUT [SCALE]\n");
        return 2;
    }
    const std::string kind = argv[1];
    // atof yields 0 for text that is not a number.
    const double scale = argc > 3 ? std::atof(argv[3]) : 1.0;
    // Rounds n * scale and never goes below one file: big with scale 0.01 gives 0.32, rounded to
    // 0, raised to 1.
    auto count = [&](double n) { return static_cast<std::uint64_t>(std::max(1.0, std::round(n * scale))); };

    Writer w;
    w.root = argv[2];
    fs::create_directories(w.root);
    bool ok = true;
    constexpr std::uint64_t MiB = 1 << 20;
    if (kind == "big" || kind == "big4") {
        std::uint64_t n = count(kind == "big" ? 32 : 128);
        for (std::uint64_t i = 0; ok && i < n; ++i)
            ok = w.add(numbered("data/big_", i, 3) + ".pak", 32 * MiB);
    } else if (kind == "mixed") {
        std::uint64_t n = count(2000);
        const double lo = std::log(4096.0), hi = std::log(2.0 * MiB);
        for (std::uint64_t i = 0; ok && i < n; ++i) {
            // Exponent uniform between log 4096 and log 2 MiB, so sizes are log-uniform in [4096,
            // 2 MiB) with a median near 92,682 bytes.
            auto size = static_cast<std::uint64_t>(std::exp(lo + (hi - lo) * w.rng.uniform()));
            // Files spread over 40 folders: i = 1234 gives data/m34/file_1234.dat.
            ok = w.add(numbered("data/m", i % 40, 2) + numbered("/file_", i, 4) + ".dat", size);
        }
        // These sizes skip count's minimum, so scale 0 writes three empty files.
        for (int i = 0; ok && i < 3; ++i)
            ok = w.add(numbered("data/large_", static_cast<std::uint64_t>(i), 1) + ".pak",
                       static_cast<std::uint64_t>(128.0 * MiB * scale));
    } else if (kind == "tiny") {
        std::uint64_t n = count(50000);
        for (std::uint64_t i = 0; ok && i < n; ++i) {
            // Sizes from 1024 to 8192 bytes inclusive.
            std::uint64_t size = 1024 + w.rng.next() % (7 * 1024 + 1);
            // 50 folders of 20 subfolders each: i = 1234 gives t/34/04/f_01234.txt.
            ok = w.add(
                numbered("t/", i % 50, 2) + numbered("/", (i / 50) % 20, 2) + numbered("/f_", i, 5) + ".txt",
                size);
        }
    } else if (kind == "manifest") {
        std::uint64_t n = count(100000);
        for (std::uint64_t i = 0; i < n; ++i)
            w.add_listed_only(numbered("data/dir", i % 500, 3) + numbered("/sub/file_", i, 6) +
                                  (i % 7 == 0 ? " copy.pak" : ".pak"),
                              w.rng.next() % (64 * MiB));
    } else {
        // OUT has already been created by this point.
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    // The manifest is written only when every file succeeded.
    if (!ok || !w.finish()) {
        std::fprintf(stderr, "qv_bench_corpus: writing %s failed\n", w.root.c_str());
        return 1;
    }
    std::printf("%s: %llu files, %llu bytes\n", kind.c_str(), static_cast<unsigned long long>(w.files),
                static_cast<unsigned long long>(w.bytes));
    return 0;
}
