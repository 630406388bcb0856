#pragma once

// The window's colours as the design writes them: red, green, blue, alpha bytes
// with premultiplied alpha. The toolkit blends straight alpha, so every colour
// goes through `straight()` exactly once, at the point where it is handed over.
#include <cstdint>

namespace ui::theme {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

// Straight-alpha channels in 0..1, ready for the toolkit.
struct StraightColor {
    float r = 0, g = 0, b = 0, a = 0;
};

constexpr Rgba rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {r, g, b, 255};
}
constexpr Rgba rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return {r, g, b, a};
}

// Undoes the premultiplication; a fully transparent colour has no colour left.
StraightColor straight(Rgba premultiplied);
// The same colour as rounded 8-bit straight channels.
Rgba straight_bytes(Rgba premultiplied);

namespace palette {
inline constexpr Rgba bg_panel = rgb(12, 10, 9);
inline constexpr Rgba bg_footer = rgb(20, 17, 14);
inline constexpr Rgba bg_deep = rgb(13, 11, 9);
inline constexpr Rgba text_main = rgb(238, 229, 212);
inline constexpr Rgba text_muted = rgb(168, 154, 132);
inline constexpr Rgba gold = rgb(245, 209, 134);
inline constexpr Rgba amber = rgb(214, 166, 82);
inline constexpr Rgba bronze = rgb(186, 144, 72);
inline constexpr Rgba umber = rgb(112, 85, 48);
inline constexpr Rgba border_dark = rgb(56, 44, 32);
inline constexpr Rgba selection = rgb(138, 92, 42);
inline constexpr Rgba card_fill = rgba(16, 13, 11, 224);
inline constexpr Rgba error_red = rgb(224, 92, 82);

// Colours the panels share beyond the named ones.
inline constexpr Rgba success_green = rgb(88, 206, 124);
inline constexpr Rgba divider_tint = rgba(194, 177, 144, 210);
inline constexpr Rgba widget_fill = rgba(28, 23, 19, 232);
}  // namespace palette

}  // namespace ui::theme
