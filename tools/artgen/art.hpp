#pragma once

// The generated images. Each function returns the finished image at its
// final pixel size; the caller encodes it.

#include "canvas.hpp"
#include "lettering.hpp"

#include <cstdint>
#include <vector>

namespace artgen {

// Theme colours the art is matched to.
namespace palette {
inline const Rgb panel = rgb8(12, 10, 9);
inline const Rgb gold = rgb8(245, 209, 134);
inline const Rgb amber = rgb8(214, 166, 82);
inline const Rgb bronze = rgb8(186, 144, 72);
inline const Rgb umber = rgb8(112, 85, 48);
}  // namespace palette

// Gilded metal by light level: 0 is a crevice, 1 a glint.
Rgb gilt(float light);
// Light level of a surface whose height has slope (dx, dy) per pixel, lit from
// the top left.
float light_from_slope(float dx, float dy);

Image hero_background();
Image top_bar();
Image bottom_dock();

Image logo(const Font& font);
Image icon(const Font& font, int size);

Image play_button(bool hover);
Image bar_frame();
Image bar_fill();
Image divider();
Image orb(Rgb colour);

// A Windows icon file holding one PNG per size.
std::vector<std::uint8_t> ico_container(const std::vector<std::vector<std::uint8_t>>& pngs,
                                        const std::vector<int>& sizes);

}  // namespace artgen
