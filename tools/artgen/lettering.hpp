#pragma once

// Glyph coverage from a TrueType font, drawn into float masks.

#include "canvas.hpp"

#include <stb_truetype.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace artgen {

class Font {
public:
    explicit Font(const std::filesystem::path& path);
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Scale factor for a given cap height in pixels (the height of "H").
    float scale_for_cap_height(float px) const;
    float advance(int codepoint, float scale) const;
    float kern(int a, int b, float scale) const;
    // Ink box of a glyph in pixels relative to its origin on the baseline; y down.
    void ink_box(int codepoint, float scale, float& x0, float& y0, float& x1, float& y1) const;
    // Adds the glyph's coverage to `mask` (max with what is there), origin at
    // (x, baseline) in mask pixels, any fraction allowed.
    void draw(Field& mask, int codepoint, float scale, float x, float baseline) const;

private:
    std::vector<unsigned char> data_;
    stbtt_fontinfo info_{};
};

}  // namespace artgen
