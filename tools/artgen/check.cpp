// Checks an assets folder against what the window expects of the generated
// images: names, pixel sizes, channel layout, JPEG baseline coding, and an
// icon file whose directory matches its PNG payloads.
//   qv-artgen-check ASSETS_DIR

#include <stb_image.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Every check reports through fail and keeps going, so one run lists all problems; main turns a
// nonzero count into exit status 1.
int failures = 0;

void fail(const std::string& what) {
    std::fprintf(stderr, "FAIL %s\n", what.c_str());
    ++failures;
}

// A file that cannot be opened reads as an empty vector, and main reports it as missing; an
// existing empty file is reported the same way.
Bytes read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Big-endian and unchecked: callers must make sure that at + 3 lies inside b. For example, bytes
// 00 00 03 C0 give 960.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
unsigned be16(const Bytes& b, std::size_t at) { return unsigned{b[at]} << 8 | b[at + 1]; }
// Little-endian readers serve the icon directory; le32 joins two 16-bit halves.
unsigned le16(const Bytes& b, std::size_t at) { return b[at] | unsigned{b[at + 1]} << 8; }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | std::uint32_t{le16(b, at + 2)} << 16; }

const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Thirty-three bytes covers the 8-byte signature plus the whole IHDR chunk (length 4, type 4, data
// 13, CRC 4), so the header reads in check_png stay in range.
bool is_png(const Bytes& b, std::size_t at = 0) {
    return b.size() >= at + 33 && std::equal(png_signature, png_signature + 8, b.begin() + static_cast<long>(at));
}

// PNG colour types: 2 is RGB, 6 is RGBA.
void check_png(const std::string& name, const Bytes& b, std::size_t at, std::size_t len, int w, int h,
               int colour_type) {
    if (!is_png(b, at) || len < 33) {
        fail(name + ": not a PNG");
        return;
    }
    // IHDR data starts 16 bytes in (signature 8, chunk length 4, type 4): width at 16, height at
    // 20, bit depth at 24, colour type at 25.
    int pw = static_cast<int>(be32(b, at + 16)), ph = static_cast<int>(be32(b, at + 20));
    int depth = b[at + 24], type = b[at + 25];
    if (pw != w || ph != h)
        fail(name + ": " + std::to_string(pw) + "x" + std::to_string(ph) + ", want " + std::to_string(w) + "x" +
             std::to_string(h));
    if (depth != 8 || type != colour_type)
        fail(name + ": bit depth " + std::to_string(depth) + " colour type " + std::to_string(type) +
             ", want 8 and " + std::to_string(colour_type));
    int x, y, comp;
    // Only the len bytes are handed to stb_image, so an icon payload is judged on its own span and
    // not on what follows it.
    if (!stbi_info_from_memory(b.data() + at, static_cast<int>(len), &x, &y, &comp))
        fail(name + ": PNG does not decode");
}

void check_jpeg(const std::string& name, const Bytes& b, int w, int h) {
    int x, y, comp;
    // comp must be 3: greyscale or four-component JPEGs fail even at the right size.
    if (!stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &x, &y, &comp)) {
        fail(name + ": JPEG does not decode");
        return;
    }
    if (x != w || y != h || comp != 3)
        fail(name + ": " + std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(comp) +
             ", want " + std::to_string(w) + "x" + std::to_string(h) + "x3");
    // The first frame header must be SOF0 (baseline): walk the markers.
    std::size_t i = 2;
    // The walk starts after the two SOI bytes and stops at the first byte that is not 0xFF, for
    // example entropy data or a malformed segment.
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        std::uint8_t m = b[i + 1];
        // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // conditioning); only the first frame header found decides the result.
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            if (m != 0xC0)
                fail(name + ": not baseline coded");
            return;
        }
        // A segment length counts its own two bytes but not the marker, so it skips 2 + length;
        // for example, an APP0 of length 16 at offset 2 leads to the next marker at 20.
        i += 2 + be16(b, i + 2);
    }
    // Reached when the markers run off the end or hit a non-marker byte before any frame header.
    fail(name + ": no frame header");
}

void check_ico(const std::string& name, const Bytes& b, const Bytes& png256) {
    const std::vector<int> want{16, 24, 32, 48, 64, 128, 256};
    // Header: reserved word 0, type 1 for an icon, then the image count at offset 4.
    if (b.size() < 6 || le16(b, 0) != 0 || le16(b, 2) != 1) {
        fail(name + ": not an icon file");
        return;
    }
    std::size_t count = le16(b, 4);
    // The count must equal the expected list and all 16-byte entries must fit, which makes the
    // per-entry reads below in bounds.
    if (count != want.size() || b.size() < 6 + 16 * count) {
        fail(name + ": " + std::to_string(count) + " images, want " + std::to_string(want.size()));
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = 6 + 16 * i;
        // A dimension byte of 0 stands for 256.
        int w = b[e] == 0 ? 256 : b[e], h = b[e + 1] == 0 ? 256 : b[e + 1];
        std::size_t len = le32(b, e + 8), at = le32(b, e + 12);
        std::string entry = name + " entry " + std::to_string(i);
        if (w != want[i] || h != want[i])
            fail(entry + ": directory says " + std::to_string(w) + "x" + std::to_string(h));
        if (le16(b, e + 4) != 1 || le16(b, e + 6) != 32)
            fail(entry + ": planes/bit count not 1/32");
        // A payload may not overlap the header or directory and must end within the file.
        if (at + len > b.size() || at < 6 + 16 * count) {
            fail(entry + ": payload outside the file");
            continue;
        }
        // The entries are checked in order against want, so the icon must list its sizes in
        // ascending order, each as an 8-bit RGBA PNG.
        check_png(entry, b, at, len, want[i], want[i], 6);
        // The four-iterator std::equal also compares lengths, so a missing or empty reference PNG
        // fails this check as well.
        if (want[i] == 256 && !std::equal(png256.begin(), png256.end(), b.begin() + static_cast<long>(at),
                                          b.begin() + static_cast<long>(at + len)))
            fail(entry + ": differs from quorvale-256.png");
    }
}

}  // namespace

// Exit status is 2 for wrong usage, 1 if any check failed, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qv-artgen-check ASSETS_DIR\n");
        return 2;
    }
    fs::path dir = argv[1];
    struct Want {
        const char* path;
        // A colour_type of 0 sends the file to the JPEG check; otherwise it is the PNG colour type
        // expected in IHDR.
        int w, h, colour_type;  // 0 for JPEG
    };
    const Want wants[] = {
        {"images/hero_bg.jpg", 1920, 960, 0},   {"images/logo.png", 760, 155, 6},
        {"images/top_bar.png", 67, 40, 6},      {"images/bottom_dock.png", 1080, 120, 2},
        {"images/play_normal.png", 261, 122, 6}, {"images/play_hover.png", 261, 122, 6},
        {"images/bar_frame.png", 512, 32, 6},   {"images/bar_fill.png", 512, 32, 6},
        {"images/divider.png", 330, 7, 6},      {"images/orb_green.png", 23, 23, 6},
        {"images/orb_red.png", 23, 23, 6},      {"images/orb_amber.png", 23, 23, 6},
        {"icon/quorvale-256.png", 256, 256, 6},
    };
    for (const Want& w : wants) {
        Bytes b = read(dir / w.path);
        if (b.empty()) {
            fail(std::string(w.path) + ": missing");
            continue;
        }
        if (w.colour_type == 0)
            check_jpeg(w.path, b, w.w, w.h);
        else
            check_png(w.path, b, 0, b.size(), w.w, w.h, w.colour_type);
    }
    // The icon is checked after the list, with the standalone 256-pixel PNG as the byte-for-byte
    // reference for its largest entry.
    Bytes ico = read(dir / "icon/quorvale.ico");
    if (ico.empty())
        fail("icon/quorvale.ico: missing");
    else
        check_ico("icon/quorvale.ico", ico, read(dir / "icon/quorvale-256.png"));
    if (failures == 0)
        std::printf("all generated assets as expected\n");
    return failures == 0 ? 0 : 1;
}
