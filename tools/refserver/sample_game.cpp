/*
 * Writes a sample game folder whose content depends only on the arguments. Sixteen bulk files
 * split total_bytes by weight, four text files hold fixed content, one file is empty, and the
 * client is copied in. Each bulk file's bytes come from a SplitMix64 stream seeded by the FNV-1a
 * hash of its path. prepare creates the parent folders before each write. The first failure stops
 * the run and leaves the files already written in place. The summary counts every file and its
 * bytes.
 */
#include "refserver/sample_game.hpp"

#include <array>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"

namespace refserver {

namespace fs = std::filesystem;

namespace {

// The bulk of the data, split by weight. The names cover what the launcher must
// cope with: nesting, a space and a non-ASCII letter in a name.
struct BulkFile {
    std::string_view path;
    unsigned weight;
};
// The weights sum to 635. With total_bytes = 1,000,000, world_00.pak gets 1,000,000 × 120 / 635 =
// 188,976 bytes, rounded down.
constexpr std::array<BulkFile, 16> bulk_files = {{
    {"data/maps/world_00.pak", 120},
    {"data/maps/world_01.pak", 100},
    {"data/maps/world_02.pak", 80},
    {"data/maps/dungeons/crypt.pak", 60},
    {"data/textures/terrain/grass.tex", 40},
    {"data/textures/terrain/rock.tex", 40},
    {"data/textures/characters/hero.tex", 30},
    {"data/textures/ui/icons.tex", 12},
    {"data/sound/music 01.ogg", 50},
    {"data/sound/music 02.ogg", 45},
    {"data/sound/sfx/sword.wav", 4},
    {"data/sound/sfx/spell.wav", 4},
    {"data/models/creatures.mdl", 25},
    {"data/models/props.mdl", 15},
    {"data/locale/de/Schlüssel.dat", 2},
    {"bin/client.dll", 8},
}};

struct TextFile {
    std::string_view path;
    std::string_view content;
};
// Written as is; their sizes count toward the summary but not toward total_bytes.
constexpr std::array<TextFile, 4> text_files = {{
    {"config/client.cfg", "[client]\nlog_level=info\nfps_limit=60\n"},
    {"data/locale/en/strings.txt", "greeting=Welcome to Quorvale\nfarewell=Safe travels\n"},
    {"data/locale/de/strings.txt", "greeting=Willkommen in Quorvale\nfarewell=Gute Reise\n"},
    {"readme.txt", "Sample game data for the Quorvale reference server.\n"},
}};

constexpr std::string_view empty_file = "data/cache/empty.bin";

// SplitMix64: small, fast and the same everywhere.
struct SplitMix64 {
    std::uint64_t state;
    // Each call advances the state once and returns a mixed value, so a given seed always yields
    // the same sequence.
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Seeding by path makes each file's content independent of its place in the table and of every
// other file.
std::uint64_t seed_of(std::string_view text) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

Expected<void> write_bytes(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return failure("cannot create " + core::path_to_text(path));
    SplitMix64 rng{seed};
    // The 1 MiB buffer is refilled for each piece, so memory stays fixed whatever the size.
    std::vector<char> buffer(1 << 20);
    std::uint64_t left = size;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        // Each value fills eight bytes, lowest byte first. The buffer size is a multiple of eight,
        // so only the final piece can cut a value short, and the bytes do not depend on how the
        // file is split into pieces.
        for (std::size_t i = 0; i < n; i += 8) {
            std::uint64_t v = rng.next();
            for (std::size_t k = 0; k < 8 && i + k < n; ++k)
                buffer[i + k] = static_cast<char>(v >> (8 * k));
        }
        out.write(buffer.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    // Closing flushes the stream, and the check after it catches a failure from that flush as well
    // as from earlier writes.
    out.close();
    if (!out)
        return failure("cannot write " + core::path_to_text(path));
    return {};
}

Expected<fs::path> prepare(const fs::path& folder, std::string_view relative) {
    // The relative name is taken as UTF-8, which matters for the non-ASCII file name.
    fs::path path = folder / core::path_from_utf8(relative);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return failure("cannot create " + core::path_to_text(path.parent_path()) + ": " + ec.message());
    return path;
}

}  // namespace

Expected<SampleGameSummary> write_sample_game(const fs::path& folder, std::uint64_t total_bytes,
                                              const fs::path& client) {
    std::error_code ec;
    // Checked before anything is written, so a missing client leaves the folder untouched.
    if (!fs::is_regular_file(client, ec))
        return failure("sample client not found: " + core::path_to_text(client));
    SampleGameSummary summary;

    unsigned weight_sum = 0;
    for (const BulkFile& f : bulk_files)
        weight_sum += f.weight;
    std::uint64_t assigned = 0;
    for (std::size_t i = 0; i < bulk_files.size(); ++i) {
        const BulkFile& f = bulk_files[i];
        // The last file takes the rounding remainder so the total is exact.
        std::uint64_t size =
            i + 1 == bulk_files.size()
                ? total_bytes - assigned
                : static_cast<std::uint64_t>(static_cast<long double>(total_bytes) * f.weight / weight_sum);
        assigned += size;
        auto path = prepare(folder, f.path);
        if (!path)
            return failure(path.error());
        if (auto written = write_bytes(*path, size, seed_of(f.path)); !written)
            return failure(written.error());
        ++summary.files;
        summary.bytes += size;
    }
    for (const TextFile& f : text_files) {
        auto path = prepare(folder, f.path);
        if (!path)
            return failure(path.error());
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
        out.close();
        if (!out)
            return failure("cannot write " + core::path_to_text(*path));
        ++summary.files;
        summary.bytes += f.content.size();
    }
    auto empty = prepare(folder, empty_file);
    if (!empty)
        return failure(empty.error());
    // A size of zero writes nothing but still creates or truncates the file.
    if (auto written = write_bytes(*empty, 0, 0); !written)
        return failure(written.error());
    ++summary.files;

    // The copy always gets this name, whatever the client file is called.
    fs::path client_target = folder / "tho_client.exe";
    fs::copy_file(client, client_target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return failure("cannot copy the sample client to " + core::path_to_text(client_target) + ": " +
                       ec.message());
    ++summary.files;
    summary.bytes += fs::file_size(client_target, ec);
    return summary;
}

}  // namespace refserver
