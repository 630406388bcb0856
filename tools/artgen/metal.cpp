#include "art.hpp"

#include <algorithm>
#include <cmath>

namespace artgen {

Rgb gilt(float light) {
    return ramp({{0.00f, rgb8(26, 17, 10)},
                 {0.20f, rgb8(78, 54, 28)},
                 {0.40f, rgb8(138, 100, 50)},
                 {0.56f, palette::bronze},
                 {0.70f, palette::amber},
                 {0.84f, palette::gold},
                 {1.00f, rgb8(255, 246, 218)}},
                light);
}

float light_from_slope(float dx, float dy) {
    // Light from the top left and somewhat in front; a flat face comes out a
    // little above the middle of the metal ramp.
    const float lx = -0.52f, ly = -0.70f, lz = 0.85f;
    const float ll = std::sqrt(lx * lx + ly * ly + lz * lz);
    float nl = std::sqrt(dx * dx + dy * dy + 1.f);
    float nx = -dx / nl, ny = -dy / nl, nz = 1.f / nl;
    float diffuse = (nx * lx + ny * ly + nz * lz) / ll;
    float flat = lz / ll;
    // Half vector between the light and a viewer straight in front.
    float hx = lx / ll, hy = ly / ll, hz = lz / ll + 1.f;
    float hl = std::sqrt(hx * hx + hy * hy + hz * hz);
    float spec = std::pow(std::max(0.f, (nx * hx + ny * hy + nz * hz) / hl), 28.f);
    float flat_spec = std::pow(hz / hl, 28.f);
    return clamp01(0.64f + 1.35f * (diffuse - flat) + 0.35f * (spec - flat_spec));
}

}  // namespace artgen
