#include "ui/theme/palette.hpp"

#include <algorithm>
#include <cmath>

namespace ui::theme {

StraightColor straight(Rgba c) {
    if (c.a == 0)
        return {0, 0, 0, 0};
    float alpha = c.a / 255.0f;
    // A premultiplied channel can never exceed alpha; clamp what a typo would produce.
    auto channel = [alpha](std::uint8_t v) { return std::min(1.0f, (v / 255.0f) / alpha); };
    return {channel(c.r), channel(c.g), channel(c.b), alpha};
}

Rgba straight_bytes(Rgba c) {
    StraightColor s = straight(c);
    auto byte = [](float v) { return static_cast<std::uint8_t>(std::lround(v * 255.0f)); };
    return {byte(s.r), byte(s.g), byte(s.b), c.a};
}

}  // namespace ui::theme
