// Window furniture: the play plaque, the progress bar, the heading rule and
// the server status gems.
//
// Each piece is drawn stretched, so its geometry is worked out in the space of
// the rectangle it is drawn into and mapped back onto the image's pixels; that
// keeps bevels even and corners round once the window scales it.

#include "art.hpp"

#include <algorithm>
#include <cmath>

namespace artgen {

namespace {

// Renders `w` x `h` pixels with `ss` x `ss` samples each; `shade` gets the
// sample position in the drawn space (the image scaled to dw x dh) and returns
// a premultiplied colour.
template <class Shade>
Image render(int w, int h, int ss, float dw, float dh, Shade shade) {
    Image img(w, h);
    const float sx = dw / static_cast<float>(w), sy = dh / static_cast<float>(h);
    const float inv = 1.f / static_cast<float>(ss * ss);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Rgba acc{};
            for (int j = 0; j < ss; ++j)
                for (int i = 0; i < ss; ++i) {
                    float px = static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / static_cast<float>(ss);
                    float py = static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / static_cast<float>(ss);
                    acc = acc + shade(px * sx, py * sy);
                }
            img.at(x, y) = acc * inv;
        }
    return img;
}

// Coverage from a signed distance in drawn pixels, softened over `soft`.
float cover(float d, float soft) { return clamp01(0.5f - d / soft); }

// ---- play plaque -------------------------------------------------------------

constexpr float play_w = 212.f, play_h = 64.f;
constexpr float play_cx = play_w * 0.5f, play_cy = play_h * 0.5f;
constexpr float play_hx = 99.f, play_hy = 25.f, play_tip = 15.f;

// A wide plaque with pointed ends: negative inside, in drawn pixels.
float plaque(float u, float v) {
    float px = std::fabs(u - play_cx), py = std::fabs(v - play_cy);
    float len = std::sqrt(play_hy * play_hy + play_tip * play_tip);
    float side = ((px - play_hx) * play_hy + py * play_tip) / len;
    return std::max(py - play_hy, side);
}

// Profile of the frame, by depth inside the edge in drawn pixels: a dark
// lip, a rounded outer rim, a flat band, an incised groove, a bead, then a
// bevel falling to the recessed field.
constexpr float lip = 0.7f, rim_top = 2.4f, rim_flat = 4.2f, groove = 5.2f, bead = 7.2f, bevel = 9.4f;
constexpr float stud_offset = 80.f;

float plaque_height(float u, float v) {
    float d = -plaque(u, v);
    float h;
    if (d < 0.f)
        h = 0.f;
    else if (d < rim_top) {
        float t = d / rim_top;
        h = 2.2f * (1.f - (1.f - t) * (1.f - t));
    } else if (d < rim_flat)
        h = 2.2f;
    else if (d < groove)
        h = 2.2f - 1.f * (1.f - std::fabs((d - 0.5f * (rim_flat + groove)) / (0.5f * (groove - rim_flat))));
    else if (d < bead)
        h = 2.1f + 0.5f * std::sin((d - groove) / (bead - groove) * 3.14159f);
    else if (d < bevel) {
        float t = (d - bead) / (bevel - bead);
        h = 2.1f - 1.9f * t * t * (3.f - 2.f * t);
    } else
        h = 0.2f;
    // Faceted diamond studs at both ends of the field.
    for (float side : {-1.f, 1.f}) {
        float du = std::fabs(u - (play_cx + side * stud_offset)), dv = std::fabs(v - play_cy);
        float t = 1.f - (du / 5.f + dv / 6.f);
        if (t > 0.f)
            h = std::max(h, 0.2f + 2.4f * t);
    }
    return h;
}

bool is_stud(float u, float v) {
    for (float side : {-1.f, 1.f}) {
        float du = std::fabs(u - (play_cx + side * stud_offset)), dv = std::fabs(v - play_cy);
        if (du / 5.f + dv / 6.f < 1.f)
            return true;
    }
    return false;
}

}  // namespace

Image play_button(bool hover) {
    const int W = 261, H = 122;
    Image body = render(W, H, 4, play_w, play_h, [&](float u, float v) -> Rgba {
        float d = plaque(u, v);
        float a = cover(d, 0.35f);
        if (a <= 0.f)
            return {};
        float depth = -d;
        const float e = 0.2f;
        float sx = (plaque_height(u + e, v) - plaque_height(u - e, v)) / (2.f * e);
        float sy = (plaque_height(u, v + e) - plaque_height(u, v - e)) / (2.f * e);
        Rgb c;
        if (depth < bevel || is_stud(u, v)) {
            // Gilded frame: worn, so the light level wanders a little.
            float wear = fbm(u / 5.f, v / 5.f, 4, 41u) * 0.07f + fbm(u / 1.5f, v / 1.5f, 2, 42u) * 0.03f;
            float l = light_from_slope(sx, sy) + wear;
            // Grime collects in the groove; the outer lip is worn dark.
            if (depth > rim_flat && depth < groove)
                l *= 0.62f;
            if (depth < lip)
                l *= lerp(0.45f, 1.f, depth / lip);
            if (hover)
                l = l * 1.05f + 0.07f;
            c = gilt(clamp01(l));
            if (hover)
                c = screen(c, rgb8(255, 178, 96), 0.16f);
        } else {
            // Recessed field, dark leather, in the shadow of the upper rim.
            float fd = depth - bevel;
            float tex = fbm(u / 9.f, v / 2.5f, 4, 43u) * 0.08f + fbm(u / 1.2f, v / 1.2f, 2, 44u) * 0.05f;
            c = rgb8(30, 21, 15) * (1.f + tex);
            float g = 0.2f;
            float gx = plaque(u + g, v) - plaque(u - g, v), gy = plaque(u, v + g) - plaque(u, v - g);
            float gl = std::sqrt(gx * gx + gy * gy) + 1e-6f;
            float facing = clamp01((-gx * 0.6f - gy * 0.8f) / gl);
            float inner_shadow = std::exp(-fd / 2.2f) * (0.35f + 0.65f * facing);
            c = c * (1.f - 0.75f * inner_shadow);
            // Warm light pooled behind the label.
            float du = (u - play_cx) / 78.f, dv = (v - play_cy) / 15.f;
            float pool = std::exp(-(du * du + dv * dv));
            c = screen(c, hover ? rgb8(186, 104, 40) : rgb8(120, 70, 34), (hover ? 0.55f : 0.32f) * pool);
        }
        return with_alpha(c, a);
    });

    // Shadows and glows are blurred in the drawn space, which is squeezed
    // differently on each axis.
    const float kx = static_cast<float>(W) / play_w, ky = static_cast<float>(H) / play_h;
    auto halo = [&](float sigma, float dy, float spread, Rgb colour, float opacity) {
        Field f(W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                float u = (static_cast<float>(x) + 0.5f) / kx, v = (static_cast<float>(y) + 0.5f) / ky - dy;
                f.at(x, y) = cover(plaque(u, v) - spread, 0.5f);
            }
        blur(f, sigma * kx, sigma * ky);
        Image img(W, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Fade out before the image border so nothing is cut off hard.
                float bx = std::min(static_cast<float>(x) + 0.5f, static_cast<float>(W) - static_cast<float>(x) - 0.5f) / kx;
                float by = std::min(static_cast<float>(y) + 0.5f, static_cast<float>(H) - static_cast<float>(y) - 0.5f) / ky;
                float window = smoothstep(0.f, 3.f, bx) * smoothstep(0.f, 3.f, by);
                img.at(x, y) = with_alpha(colour, clamp01(f.at(x, y) * opacity * window));
            }
        return img;
    };

    Image out(W, H);
    if (hover)
        composite(out, halo(3.2f, 0.f, 1.5f, rgb8(255, 168, 72), 0.85f), 0, 0);
    composite(out, halo(1.6f, 1.6f, 0.f, rgb8(4, 3, 2), 0.75f), 0, 0);
    composite(out, body, 0, 0);
    return out;
}

// ---- progress bar ------------------------------------------------------------------

namespace {

// Designed at a drawn size in the middle (geometrically) of the 300 to 1500
// pixel widths the window stretches it to, 24 high.
constexpr float bar_w = 700.f, bar_h = 24.f;
constexpr float bar_cx = bar_w * 0.5f, bar_cy = bar_h * 0.5f;

float bar_outer(float u, float v) { return rounded_box(u, v, bar_cx, bar_cy, bar_cx - 0.5f, 11.5f, 11.5f); }
// The channel the fill runs in.
constexpr float fill_inset = 4.2f;
float bar_channel(float u, float v) {
    float hy = 11.5f - fill_inset;
    return rounded_box(u, v, bar_cx, bar_cy, bar_cx - 0.5f - fill_inset, hy, hy);
}

}  // namespace

Image bar_frame() {
    return render(512, 32, 4, bar_w, bar_h, [](float u, float v) -> Rgba {
        float d = bar_outer(u, v);
        float a = cover(d, 0.4f);
        if (a <= 0.f)
            return {};
        float depth = -d;
        Rgba px;
        if (depth < 0.8f) {
            px = with_alpha(rgb8(8, 6, 5), 0.95f);
        } else if (depth < 3.0f) {
            // Gilded rim, round in section: slope along the outward normal.
            float t = (depth - 0.8f) / 2.2f;  // 0 outer .. 1 inner
            float e = 0.2f;
            float gx = bar_outer(u + e, v) - bar_outer(u - e, v), gy = bar_outer(u, v + e) - bar_outer(u, v - e);
            float gl = std::sqrt(gx * gx + gy * gy) + 1e-6f;
            float slope = (t - 0.5f) * 2.4f;  // rising on the outside, falling inside
            float l = light_from_slope(slope * gx / gl, slope * gy / gl);
            l += 0.05f * fbm(u / 6.f, v / 2.f, 3, 51u);
            px = opaque(gilt(clamp01(l * 0.95f)));
        } else if (depth < 3.8f) {
            px = with_alpha(rgb8(10, 7, 5), 0.95f);
        } else {
            // The channel: dark and see-through, shadowed under the upper rim.
            float top = clamp01((v - (bar_cy - 11.5f + 3.8f)) / 6.f);
            float shade = lerp(0.25f, 1.f, top);
            px = with_alpha(rgb8(22, 16, 12) * shade, lerp(0.82f, 0.6f, top));
        }
        return px * a;
    });
}

Image bar_fill() {
    return render(512, 32, 4, bar_w, bar_h, [](float u, float v) -> Rgba {
        float d = bar_channel(u, v) + 0.6f;  // a hair inside the channel
        float a = cover(d, 0.4f);
        if (a <= 0.f)
            return {};
        float hy = 11.5f - fill_inset - 0.6f;
        float t = (v - (bar_cy - hy)) / (2.f * hy);  // 0 top .. 1 bottom
        Rgb c = ramp({{0.00f, rgb8(255, 238, 188)},
                      {0.20f, rgb8(248, 210, 128)},
                      {0.48f, rgb8(224, 170, 80)},
                      {0.78f, rgb8(188, 126, 50)},
                      {1.00f, rgb8(126, 80, 32)}},
                     t);
        // Warmer at the start, brighter gold towards the end; the change is
        // slow enough that any crop looks whole.
        c = c * mix(rgb8(242, 214, 194), rgb8(255, 255, 255), smoothstep(0.f, bar_w, u));
        // A glint line near the top and soft rounding at the ends.
        float glint = std::exp(-0.5f * (t - 0.17f) * (t - 0.17f) / (0.045f * 0.045f));
        c = screen(c, rgb8(255, 248, 222), 0.6f * glint);
        float edge = clamp01(-d / 3.f);
        c = c * lerp(0.72f, 1.f, edge);
        // Brushed along its length, the same in character everywhere so it
        // can be cut at any point.
        c = c * (1.f + 0.05f * fbm(u / 30.f, v / 1.1f, 3, 52u));
        return with_alpha(c, a);
    });
}

// ---- heading rule ----------------------------------------------------------------------

Image divider() {
    // White with alpha: the window tints it.
    constexpr float dw = 500.f, dh = 6.f, cx = dw * 0.5f, cy = dh * 0.5f;
    return render(330, 7, 8, dw, dh, [](float u, float v) -> Rgba {
        float du = std::fabs(u - cx), dv = std::fabs(v - cy);
        float a = 0.f, lum = 1.f;
        // The rule, broken around the knot, fading out towards both ends.
        float fade = smoothstep(0.f, 0.8f, 1.f - du / cx);
        if (du > 15.5f) {
            a = std::max(a, cover(dv - 0.45f, 0.3f) * fade);
            a = std::max(a, 0.22f * std::exp(-0.5f * dv * dv / 1.1f) * fade);
        }
        // Dots either side of the knot.
        float dot = std::sqrt((du - 13.f) * (du - 13.f) + dv * dv);
        a = std::max(a, cover(dot - 1.0f, 0.3f));
        // The knot: a diamond with an engraved centre.
        float diamond = du / 9.f + dv / 3.f - 1.f;
        float knot = cover(diamond * 3.f, 0.3f);
        if (knot > 0.f) {
            float inner = cover((du / 4.5f + dv / 1.5f - 1.f) * 1.5f, 0.3f);
            lum = lerp(1.f, 0.5f, inner);
            a = std::max(a, knot);
        }
        return with_alpha(Rgb{lum, lum, lum}, a);
    });
}

// ---- status gems -------------------------------------------------------------------

Image orb(Rgb colour) {
    constexpr float size = 23.f, c0 = size * 0.5f, radius = 6.4f, bezel = 0.8f;
    return render(23, 23, 8, size, size, [&](float x, float y) -> Rgba {
        float dx = x - c0, dy = y - c0;
        float r = std::sqrt(dx * dx + dy * dy);
        // Soft glow of the gem's own colour.
        float glow = 0.38f * std::exp(-0.5f * (r - radius) * (r - radius) / (3.0f * 3.0f));
        glow *= smoothstep(c0, c0 - 2.f, r);
        Rgba px = with_alpha(colour, glow);
        // Dark setting around the stone, lit on its upper left.
        float ring = cover(r - (radius + bezel), 0.25f);
        if (ring > 0.f) {
            float lit = clamp01((-dx * 0.6f - dy * 0.8f) / (r + 1e-6f));
            px = over(px, with_alpha(mix(rgb8(26, 18, 11), palette::bronze * 0.75f, 0.6f * lit), ring));
        }
        float body = cover(r - radius, 0.25f);
        if (body > 0.f) {
            float nx = dx / radius, ny = dy / radius;
            float nz = std::sqrt(std::max(0.f, 1.f - nx * nx - ny * ny));
            float diffuse = std::max(0.f, (-0.5f * nx - 0.7f * ny + 0.51f * nz));
            Rgb deep = colour * 0.32f;
            Rgb c = mix(deep, colour, clamp01(0.42f + 0.8f * diffuse));
            // Light passing through the stone gathers on the far side.
            float tx = nx - 0.35f, ty = ny - 0.45f;
            c = screen(c, mix(colour, rgb8(255, 255, 230), 0.3f), 0.75f * std::exp(-(tx * tx + ty * ty) / 0.16f));
            c = c * (0.68f + 0.32f * std::sqrt(nz));
            // Highlight: a crisp window reflection and a broad sheen.
            float hx = (nx + 0.36f) / 0.30f, hy = (ny + 0.42f) / 0.21f;
            float spot = smoothstep(1.f, 0.55f, std::sqrt(hx * hx + hy * hy));
            float sheen = std::pow(std::max(0.f, -0.45f * nx - 0.6f * ny + 0.66f * nz), 10.f);
            c = screen(c, rgb8(255, 255, 250), 0.95f * spot + 0.3f * sheen);
            px = over(px, with_alpha(c, body));
        }
        return px;
    });
}

}  // namespace artgen
