// Writes the launcher's generated artwork into an assets folder:
//   qv-artgen [--font Cinzel-Bold.ttf] [--only NAME]... ASSETS_DIR
// Output depends only on this program, so runs give identical files.

#include "art.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace artgen;
namespace fs = std::filesystem;

// Each job is the relative output path plus a function that renders the file's bytes from the
// single shared font.
struct Job {
    const char* name;  // path under the assets folder
    std::function<std::vector<std::uint8_t>(const Font&)> make;
};

// Each size is rendered separately rather than scaled from one image; this list order becomes the
// directory order, which the checker expects ascending.
std::vector<std::uint8_t> icon_file(const Font& font) {
    std::vector<int> sizes{16, 24, 32, 48, 64, 128, 256};
    std::vector<std::vector<std::uint8_t>> pngs;
    for (int s : sizes)
        pngs.push_back(encode_png(icon(font, s), 4));
    return ico_container(pngs, sizes);
}

// Built once on first call; the list order is the order files are rendered, written and timed.
const std::vector<Job>& jobs() {
    static const std::vector<Job> all{
        {"images/hero_bg.jpg", [](const Font&) { return encode_jpg(hero_background(), 90, 1.6f, 7u); }},
        {"images/logo.png", [](const Font& f) { return encode_png(logo(f), 4); }},
        {"images/top_bar.png", [](const Font&) { return encode_png(top_bar(), 4); }},
        {"images/bottom_dock.png", [](const Font&) { return encode_png(bottom_dock(), 3); }},
        {"images/play_normal.png", [](const Font&) { return encode_png(play_button(false), 4); }},
        {"images/play_hover.png", [](const Font&) { return encode_png(play_button(true), 4); }},
        {"images/bar_frame.png", [](const Font&) { return encode_png(bar_frame(), 4); }},
        {"images/bar_fill.png", [](const Font&) { return encode_png(bar_fill(), 4); }},
        {"images/divider.png", [](const Font&) { return encode_png(divider(), 4); }},
        {"images/orb_green.png", [](const Font&) { return encode_png(orb(rgb8(88, 206, 124)), 4); }},
        {"images/orb_red.png", [](const Font&) { return encode_png(orb(rgb8(224, 92, 82)), 4); }},
        {"images/orb_amber.png", [](const Font&) { return encode_png(orb(rgb8(226, 168, 70)), 4); }},
        {"icon/quorvale.ico", icon_file},
        {"icon/quorvale-256.png", [](const Font& f) { return encode_png(icon(f, 256), 4); }},
    };
    return all;
}

int usage() {
    std::fprintf(stderr, "usage: qv-artgen [--font FILE] [--only NAME]... ASSETS_DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // QV_ARTGEN_FONT supplies the default font path at build time; --font replaces it.
    fs::path font_path = QV_ARTGEN_FONT;
    fs::path out_dir;
    std::vector<std::string> only;
    // A --font or --only that comes last, with no value, falls through to the '-' test and prints
    // usage; so does a second positional argument.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--font") == 0 && i + 1 < argc)
            font_path = argv[++i];
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only.emplace_back(argv[++i]);
        else if (argv[i][0] == '-' || !out_dir.empty())
            return usage();
        else
            out_dir = argv[i];
    }
    if (out_dir.empty())
        return usage();
    try {
        Font font(font_path);
        auto start = std::chrono::steady_clock::now();
        for (const Job& job : jobs()) {
            // --only matches just the file name, so "--only logo.png" selects images/logo.png; a
            // name that matches no job is silently ignored.
            if (!only.empty() && std::find(only.begin(), only.end(), fs::path(job.name).filename().string()) == only.end())
                continue;
            auto t0 = std::chrono::steady_clock::now();
            // An exception from loading the font, rendering or writing ends the run with status 1,
            // and files already written are left in place.
            std::vector<std::uint8_t> bytes = job.make(font);
            write_file(out_dir / job.name, bytes);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            // Per-job time covers both rendering and writing the file.
            std::printf("%-24s %8zu bytes %6lld ms\n", job.name, bytes.size(), static_cast<long long>(ms.count()));
        }
        auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("done in %lld ms\n", static_cast<long long>(total.count()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qv-artgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
