/*
 * Loads a whole TrueType file into data_ and lets stb_truetype parse it in place, so info_ depends
 * on data_ staying put, which is why copying is deleted. The metric methods all turn font units
 * into pixels by multiplying by a scale from scale_for_cap_height. ink_box flips the font's upward
 * y into the masks' downward y. draw rasterises a glyph at a fractional position and merges it
 * into a float mask.
 */
#include "lettering.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace artgen {

Font::Font(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read font " + path.string());
    data_.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Index 0 picks the first face, so a font collection file also loads.
    if (!stbtt_InitFont(&info_, data_.data(), stbtt_GetFontOffsetForIndex(data_.data(), 0)))
        throw std::runtime_error("not a usable font: " + path.string());
}

float Font::scale_for_cap_height(float px) const {
    int x0, y0, x1, y1;
    stbtt_GetCodepointBox(&info_, 'H', &x0, &y0, &x1, &y1);
    // The top of "H" in font units is the cap height, so the scale is pixels per unit; for
    // example, an H top of 1400 units at 100 px gives about 0.0714.
    return px / static_cast<float>(y1);
}

float Font::advance(int codepoint, float scale) const {
    int adv, lsb;
    stbtt_GetCodepointHMetrics(&info_, codepoint, &adv, &lsb);
    return static_cast<float>(adv) * scale;
}

float Font::kern(int a, int b, float scale) const {
    return static_cast<float>(stbtt_GetCodepointKernAdvance(&info_, a, b)) * scale;
}

void Font::ink_box(int codepoint, float scale, float& x0, float& y0, float& x1, float& y1) const {
    int ix0, iy0, ix1, iy1;
    stbtt_GetCodepointBox(&info_, codepoint, &ix0, &iy0, &ix1, &iy1);
    x0 = static_cast<float>(ix0) * scale;
    x1 = static_cast<float>(ix1) * scale;
    // Font y grows upward, so negating and swapping the ends gives a box with y0 above y1 in
    // screen terms.
    y0 = -static_cast<float>(iy1) * scale;
    y1 = -static_cast<float>(iy0) * scale;
}

void Font::draw(Field& mask, int codepoint, float scale, float x, float baseline) const {
    // The whole-pixel part places the bitmap and the fraction is passed as a subpixel shift, so
    // glyph positions are never rounded to the pixel grid.
    float fx = std::floor(x), fy = std::floor(baseline);
    float sx = x - fx, sy = baseline - fy;
    int bx0, by0, bx1, by1;
    stbtt_GetCodepointBitmapBoxSubpixel(&info_, codepoint, scale, scale, sx, sy, &bx0, &by0, &bx1, &by1);
    int w = bx1 - bx0, h = by1 - by0;
    if (w <= 0 || h <= 0)
        return;
    std::vector<unsigned char> bmp(static_cast<std::size_t>(w) * h);
    stbtt_MakeCodepointBitmapSubpixel(&info_, bmp.data(), w, h, w, scale, scale, sx, sy, codepoint);
    int ox = static_cast<int>(fx) + bx0, oy = static_cast<int>(fy) + by0;
    for (int y = 0; y < h; ++y) {
        int my = oy + y;
        if (my < 0 || my >= mask.h)
            continue;
        for (int xx = 0; xx < w; ++xx) {
            int mx = ox + xx;
            if (mx < 0 || mx >= mask.w)
                continue;
            float c = bmp[static_cast<std::size_t>(y) * w + xx] / 255.f;
            // Taking the maximum keeps coverage at or below 1 where kerned glyphs overlap, instead
            // of summing.
            mask.at(mx, my) = std::max(mask.at(mx, my), c);
        }
    }
}

}  // namespace artgen
