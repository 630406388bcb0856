// The landscape behind the central area and the two textured plates.

#include "art.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace artgen {

namespace {

constexpr int hero_w = 1920;
constexpr int hero_h = 960;

// The sun sits just behind the far range, right of centre; the left part of
// the picture is darkened by the layout and carries the content cards.
constexpr float horizon = 0.585f * hero_h;
constexpr float sun_x = 0.665f * hero_w;
constexpr float sun_y = horizon - 4.f;

float gauss(float d, float sigma) { return std::exp(-0.5f * d * d / (sigma * sigma)); }

// How much a column is lit by the low sun, wide and narrow.
float sun_wide(float x) { return gauss((x - sun_x) / hero_w, 0.24f); }
float sun_near(float x) { return gauss((x - sun_x) / hero_w, 0.09f); }

// Calm on the left, full detail from a little right of the cards.
float detail(float x) { return smoothstep(0.30f * hero_w, 0.56f * hero_w, x); }

Rgb sky(float x, float y) {
    float t = y / horizon;
    Rgb c = ramp({{0.00f, rgb8(13, 11, 21)},
                  {0.28f, rgb8(26, 19, 33)},
                  {0.52f, rgb8(56, 35, 46)},
                  {0.72f, rgb8(118, 68, 56)},
                  {0.88f, rgb8(196, 118, 64)},
                  {1.00f, rgb8(242, 178, 98)}},
                 t);
    float dx = (x - sun_x) / hero_w, dy = (y - sun_y) / hero_h;
    float wide = std::exp(-0.5f * (dx * dx / (0.21f * 0.21f) + dy * dy / (0.17f * 0.17f)));
    float core = std::exp(-0.5f * (dx * dx + dy * dy * 1.6f) / (0.032f * 0.032f));
    c = screen(c, rgb8(255, 160, 84), 0.50f * wide);
    c = screen(c, rgb8(255, 230, 176), 0.95f * core);
    // Faint shafts of light fanning up from behind the far range.
    float px = x - sun_x, py = y - sun_y;
    if (py < 0.f) {
        float angle = std::atan2(-py, px);
        float shafts = 0.5f + 0.5f * fbm1(angle * 7.f, 2, 17u, 0.4f);
        shafts *= shafts;
        float reach = std::exp(-std::sqrt(px * px + py * py) / 420.f) * smoothstep(0.f, 80.f, -py);
        c = screen(c, rgb8(255, 196, 120), 0.12f * shafts * reach);
    }
    // Far from the sun the dusk has already gone cooler and darker.
    float away = smoothstep(0.15f, 0.75f, std::fabs(dx));
    c = mix(c, c * rgb8(190, 180, 215), 0.35f * away);
    return c;
}

// Haze and mist take the colour of the light they are lit by.
Rgb haze(float x) { return mix(rgb8(94, 66, 58), rgb8(226, 154, 94), sun_wide(x)); }

struct Range {
    float base;        // where the range meets the valley mist
    float height;      // tallest peaks above the base
    float period;      // pixels per main undulation
    std::uint32_t seed;
    Rgb colour;        // at the crest, before haze
    float haze;        // share of haze colour: more for distant ranges
    float rim;         // strength of the sunlit edge
    float mist;        // how far down the range the valley mist reaches, 0..1
    float mist_light;  // brightness of that mist: less light reaches nearer valleys
};

// Ridge line of a range, y of the crest in each column.
std::vector<float> ridge(const Range& r) {
    std::vector<float> top(hero_w);
    for (int x = 0; x < hero_w; ++x) {
        float fx = static_cast<float>(x);
        float u = fx / r.period;
        // Ridged octaves (1 - |noise| peaks sharply where the noise crosses
        // zero) over a smooth swell.
        float peaks = 0.f, amp = 1.f, norm = 0.f, f = 1.f;
        for (int o = 0; o < 4; ++o) {
            float n = 1.f - std::fabs(value_noise1(u * f + 3.1f * static_cast<float>(o), r.seed + 7u * static_cast<std::uint32_t>(o)));
            peaks += amp * n * n;
            norm += amp;
            amp *= 0.42f;
            f *= 2.1f;
        }
        peaks /= norm;
        float swell = 0.5f + 0.5f * fbm1(u * 0.35f, 2, r.seed + 3u);
        float shape = 0.35f * swell + 0.65f * peaks;
        // Crags along the crest, calmed down on the left.
        float crag = fbm1(u * 14.f, 3, r.seed + 13u, 0.55f);
        float calm = lerp(0.6f, 1.f, detail(fx));
        top[static_cast<std::size_t>(x)] =
            r.base - r.height * calm * shape - r.height * 0.025f * crag * lerp(0.3f, 1.f, detail(fx));
    }
    return top;
}

// Smooth minimum, so the castle crag merges into the range without a crease.
float smooth_min(float a, float b, float k) {
    float h = clamp01(0.5f + 0.5f * (b - a) / k);
    return lerp(b, a, h) - k * h * (1.f - h);
}

// ---- castle on the second range -----------------------------------------------

struct Box {
    float x0, x1, y0, y1;  // y up from the crown of the crag
};

constexpr float castle_x = 0.752f * hero_w;

bool in_castle(float lx, float ly) {
    // lx right, ly up, both in pixels from the crown of the crag.
    static constexpr std::array<Box, 6> bodies{{
        {-40.f, 36.f, -20.f, 15.f},  // curtain wall
        {-11.f, 10.f, -20.f, 44.f},  // keep
        {13.f, 22.f, -20.f, 58.f},   // tall tower
        {-37.f, -28.f, -20.f, 29.f}, // west tower
        {30.f, 37.f, -20.f, 24.f},   // east turret
        {-1.5f, 0.5f, 44.f, 52.f},   // flagpole on the keep
    }};
    for (const Box& b : bodies)
        if (lx >= b.x0 && lx <= b.x1 && ly >= b.y0 && ly <= b.y1)
            return true;
    // Battlements: merlons on the wall and the keep.
    auto merlons = [&](float x0, float x1, float y, float h, float pitch) {
        if (ly < y || ly > y + h || lx < x0 || lx > x1)
            return false;
        return std::fmod(lx - x0, pitch) < pitch * 0.5f;
    };
    if (merlons(-40.f, 36.f, 15.f, 3.5f, 6.f) || merlons(-11.f, 10.f, 44.f, 4.f, 5.f))
        return true;
    // Conical roofs.
    auto cone = [&](float cx, float half, float y0, float h) {
        float t = (ly - y0) / h;
        return t >= 0.f && t <= 1.f && std::fabs(lx - cx) <= half * (1.f - t);
    };
    if (cone(17.5f, 6.5f, 58.f, 24.f) || cone(-32.5f, 6.f, 29.f, 17.f) || cone(33.5f, 4.5f, 24.f, 12.f))
        return true;
    // Pennant.
    if (lx >= 0.5f && lx <= 7.f && ly >= 49.f && ly <= 52.f - (lx - 0.5f) * 0.25f)
        return true;
    return false;
}

bool castle_window(float lx, float ly) {
    static constexpr std::array<Box, 5> windows{{
        {-5.f, -3.5f, 30.f, 33.5f},
        {2.5f, 4.f, 30.f, 33.5f},
        {17.f, 18.5f, 42.f, 45.5f},
        {-33.f, -31.8f, 18.f, 20.5f},
        {-1.f, 0.5f, 18.f, 21.f},
    }};
    for (const Box& b : windows)
        if (lx >= b.x0 && lx <= b.x1 && ly >= b.y0 && ly <= b.y1)
            return true;
    return false;
}

}  // namespace

Image hero_background() {
    const int W = hero_w, H = hero_h;
    Image img(W, H);

    // Far to near. The second range carries the castle.
    const std::array<Range, 4> ranges{{
        {0.640f * H, 230.f, 520.f, 11u, rgb8(116, 78, 64), 0.50f, 0.95f, 0.85f, 1.00f},
        {0.715f * H, 190.f, 400.f, 23u, rgb8(66, 45, 38), 0.22f, 0.80f, 0.75f, 0.78f},
        {0.815f * H, 170.f, 330.f, 37u, rgb8(35, 26, 22), 0.08f, 0.55f, 0.65f, 0.52f},
        {1.020f * H, 190.f, 560.f, 51u, rgb8(12, 10, 10), 0.02f, 0.35f, 0.0f, 0.f},
    }};
    std::array<std::vector<float>, 4> tops;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        tops[i] = ridge(ranges[i]);

    // Raise a crag under the castle on the second range.
    const float crown = ranges[1].base - 205.f;
    for (int x = 0; x < W; ++x) {
        float fx = static_cast<float>(x);
        // A flat top for the walls, then rock falling away, steeper on the
        // west side.
        float dx = fx - castle_x;
        float e = std::max(0.f, std::fabs(dx) - 33.f) * (dx < 0.f ? 1.f : 0.6f);
        float crag = crown + 2.f + 1.15f * e + 0.009f * e * e +
                     smoothstep(0.f, 20.f, e) * (9.f * fbm1(fx / 16.f, 4, 29u, 0.6f) + 6.f);
        float& t = tops[1][static_cast<std::size_t>(x)];
        t = smooth_min(t, crag, 18.f);
    }
    // The castle stands on the crown; its footing is hidden in the rock.
    auto castle_cover = [&](int x, int y) {
        float lx0 = static_cast<float>(x) - castle_x, ly0 = crown - static_cast<float>(y);
        if (lx0 < -44.f || lx0 > 42.f || ly0 < -22.f || ly0 > 86.f)
            return 0.f;
        int n = 0;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i)
                n += in_castle(lx0 + (static_cast<float>(i) - 1.5f) / 4.f, ly0 - (static_cast<float>(j) - 1.5f) / 4.f);
        return static_cast<float>(n) / 16.f;
    };

    // Stars: one chance per cell, fewer over the cards, none in the glow.
    Field stars(W, H);
    const int cell = 23;
    for (int cy = 0; cy * cell < static_cast<int>(0.5f * H); ++cy)
        for (int cx = 0; cx * cell < W; ++cx) {
            auto ux = static_cast<std::uint32_t>(cx), uy = static_cast<std::uint32_t>(cy);
            float sx = (static_cast<float>(cx) + hash01(ux, uy, 901u)) * cell;
            float sy = (static_cast<float>(cy) + hash01(ux, uy, 902u)) * cell;
            float chance = 0.16f * lerp(0.35f, 1.f, detail(sx));
            if (hash01(ux, uy, 903u) > chance)
                continue;
            float b = 0.18f + 0.55f * std::pow(hash01(ux, uy, 904u), 3.f);
            b *= 1.f - smoothstep(0.12f * H, 0.46f * H, sy);
            float dx = (sx - sun_x) / W, dy = (sy - sun_y) / H;
            b *= smoothstep(0.12f, 0.35f, std::sqrt(dx * dx + dy * dy));
            float sigma = 0.55f + 0.35f * hash01(ux, uy, 905u);
            for (int y = static_cast<int>(sy) - 3; y <= static_cast<int>(sy) + 3; ++y)
                for (int x = static_cast<int>(sx) - 3; x <= static_cast<int>(sx) + 3; ++x) {
                    if (x < 0 || y < 0 || x >= W || y >= H)
                        continue;
                    float ddx = static_cast<float>(x) + 0.5f - sx, ddy = static_cast<float>(y) + 0.5f - sy;
                    stars.at(x, y) += b * std::exp(-0.5f * (ddx * ddx + ddy * ddy) / (sigma * sigma));
                }
        }

    for (int y = 0; y < H; ++y) {
        float fy = static_cast<float>(y) + 0.5f;
        for (int x = 0; x < W; ++x) {
            float fx = static_cast<float>(x) + 0.5f;
            Rgb c = sky(fx, fy);
            c = screen(c, rgb8(255, 236, 210), stars.at(x, y));

            // Thin cloud banks, lit from below near the sun.
            for (int band = 0; band < 2; ++band) {
                float yc = band == 0 ? 0.30f * H : 0.455f * H;
                float th = band == 0 ? 42.f : 30.f;
                float env = gauss((fy - yc) / th, 1.f);
                if (env < 0.01f)
                    continue;
                auto seed = 300u + static_cast<std::uint32_t>(band) * 17u;
                float n = fbm(fx / 540.f, fy / 46.f, 5, seed, 0.5f) + 0.35f * fbm(fx / 120.f, fy / 14.f, 3, seed + 5u);
                float d = smoothstep(0.02f, 0.42f, n) * env * lerp(0.45f, 1.f, detail(fx));
                float lit = sun_wide(fx) * (0.55f + 0.45f * smoothstep(yc - th, yc + th, fy));
                Rgb cc = mix(rgb8(42, 28, 38), rgb8(240, 150, 92), lit);
                cc = screen(cc, rgb8(255, 214, 150), 0.6f * sun_near(fx) * lit);
                c = mix(c, cc, 0.62f * d);
            }

            for (std::size_t i = 0; i < ranges.size(); ++i) {
                const Range& r = ranges[i];
                float top = tops[i][static_cast<std::size_t>(x)];
                float prev = tops[i][static_cast<std::size_t>(std::max(0, x - 1))];
                float next = tops[i][static_cast<std::size_t>(std::min(W - 1, x + 1))];
                float slope = 0.5f * (next - prev);
                // Coverage across the crest, measured along its normal.
                float ground = clamp01((fy - top) / std::sqrt(1.f + slope * slope) + 0.5f);
                float castle = i == 1 ? castle_cover(x, y) : 0.f;
                float cover = std::max(ground, castle);
                auto seed = static_cast<std::uint32_t>(i) * 31u + 500u;
                Rgb mist = haze(fx) * r.mist_light;

                if (cover > 0.f) {
                    Rgb rc = mix(r.colour, haze(fx), r.haze);
                    // Faint gullies running down from the crest.
                    float gully = fbm(fx / 26.f, fy / 80.f, 3, seed, 0.5f);
                    rc = rc * (1.f + 0.07f * gully * (1.f - r.haze) * lerp(0.3f, 1.f, detail(fx)));
                    // Valley mist: the lower a point, the more of it lies in front.
                    float fog = smoothstep(r.base - r.height * r.mist, r.base + 10.f, fy);
                    fog *= 0.8f + 0.2f * fbm(fx / 260.f, fy / 40.f, 3, seed + 9u);
                    rc = mix(rc, mist, clamp01(fog * fog * 0.95f));
                    // Backlit edge along the crest, strongest near the sun.
                    float depth = std::max(fy - top, 0.f);
                    float rim = 0.6f * std::exp(-depth / 0.7f) * (0.3f * sun_wide(fx) + 0.7f * sun_near(fx)) * r.rim;
                    rim *= 0.45f + 0.3f * (1.f + value_noise1(fx / 23.f, seed + 5u));
                    if (castle > ground) {
                        float lx = fx - castle_x, ly = crown - fy;
                        // Faces towards the sun catch the light.
                        float west = in_castle(lx - 1.2f, ly) ? 0.f : 1.f;
                        rim = lerp(rim, 0.6f * west * sun_wide(fx), castle - ground);
                        if (castle_window(lx, ly))
                            rc = mix(rc, rgb8(255, 186, 104), 0.85f);
                    }
                    rc = screen(rc, rgb8(255, 200, 128), rim);
                    c = mix(c, rc, cover);
                }

                // Mist drifting in front of the foot of this range.
                if (r.mist_light > 0.f) {
                    float yc = r.base - 4.f;
                    float env = gauss((fy - yc) / 30.f, 1.f);
                    if (env > 0.01f) {
                        float n = fbm(fx / 380.f, fy / 52.f, 5, seed + 77u, 0.5f);
                        float d = smoothstep(-0.3f, 0.5f, n) * env;
                        c = mix(c, mist, clamp01(0.5f * d));
                    }
                }
            }

            // Light scattering around the sun over everything, then a vignette.
            float dx = (fx - sun_x) / W, dy = (fy - sun_y) / H;
            float bloom = std::exp(-0.5f * (dx * dx / (0.16f * 0.16f) + dy * dy / (0.22f * 0.22f)));
            c = screen(c, rgb8(255, 168, 92), 0.16f * bloom);
            float vx = (fx / W - 0.6f) / 0.75f, vy = (fy / H - 0.5f) / 0.62f;
            float v = std::sqrt(vx * vx + vy * vy);
            c = c * (1.f - 0.55f * smoothstep(0.45f, 1.25f, v));
            img.at(x, y) = opaque(c);
        }
    }
    return img;
}

// ---- plates ----------------------------------------------------------------------

namespace {

// Dark leather as a brightness factor around 1: pebbled grain lit from the
// top left, a few creases, and lighter worn patches.
float leather(float x, float y, std::uint32_t seed) {
    auto grain = [&](float px, float py) {
        return 0.65f * value_noise(px / 2.1f, py / 2.1f, seed) + 0.35f * value_noise(px / 4.7f, py / 4.7f, seed + 1u);
    };
    float g = grain(x, y);
    float emboss = g - grain(x - 0.8f, y - 0.8f);
    float crease = 1.f - std::fabs(fbm(x / 110.f, y / 34.f, 3, seed + 2u));
    crease = std::pow(crease, 14.f);
    float worn = smoothstep(0.05f, 0.6f, fbm(x / 210.f, y / 70.f, 4, seed + 3u));
    float streak = fbm(x / 80.f, y / 2.4f, 2, seed + 4u);
    return 1.f + 0.22f * emboss + 0.05f * g - 0.22f * crease + 0.16f * worn + 0.05f * streak;
}

}  // namespace

Image top_bar() {
    // Stretched about twenty times wider and 1.8 times taller, so detail lives
    // in the rows; the columns only carry slow shading.
    const int W = 67, H = 40;
    Image img(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
            float u = fx / W, v = fy / H;
            float tex = 0.16f * fbm(fx / 9.f, fy / 1.2f, 3, 71u) + 0.06f * fbm(fx / 3.f, fy / 0.7f, 2, 72u);
            Rgb c = rgb8(34, 27, 21) * (1.f + tex);
            // Darker towards the top and the ends, lighter just above the trim.
            float shade = lerp(0.62f, 1.f, smoothstep(0.f, 0.55f, v)) * lerp(0.78f, 1.f, smoothstep(0.f, 0.16f, u)) *
                          lerp(0.78f, 1.f, smoothstep(1.f, 0.84f, u));
            c = c * shade;
            // A thin bronze trim along the bottom edge.
            if (y == H - 5)
                c = c * 0.65f;
            else if (y == H - 4)
                c = mix(palette::bronze, palette::gold, 0.25f) * lerp(0.85f, 1.f, smoothstep(0.f, 0.2f, u));
            else if (y == H - 3)
                c = palette::umber * 0.85f;
            else if (y >= H - 2)
                c = rgb8(10, 8, 7);
            img.at(x, y) = opaque(c);
        }
    return img;
}

Image bottom_dock() {
    const int W = 1080, H = 120;
    Image img(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            float fx = static_cast<float>(x) + 0.5f, fy = static_cast<float>(y) + 0.5f;
            float u = fx / W;
            Rgb c = rgb8(34, 26, 20) * leather(fx, fy, 81u);
            // Under the trim the plate sits in shadow; it darkens downwards and
            // towards the ends.
            float shade = lerp(0.55f, 1.f, smoothstep(4.f, 16.f, fy)) * lerp(1.f, 0.68f, smoothstep(30.f, 120.f, fy));
            shade *= lerp(0.7f, 1.f, smoothstep(0.f, 0.14f, u)) * lerp(0.7f, 1.f, smoothstep(1.f, 0.86f, u));
            c = c * shade;
            // A tooled double line below the trim.
            if (y == 14)
                c = c * 0.62f;
            else if (y == 15)
                c = screen(c, palette::umber, 0.35f);
            // Trim: dark edge, lit bronze bevel, amber face, umber foot.
            if (y == 0)
                c = rgb8(8, 6, 5);
            else if (y == 1)
                c = mix(palette::gold, rgb8(255, 236, 190), 0.3f);
            else if (y == 2)
                c = palette::amber * 0.92f;
            else if (y == 3)
                c = palette::bronze * 0.7f;
            else if (y == 4)
                c = palette::umber * 0.45f;
            if (y >= 1 && y <= 4) {
                // Worn gilding: the metal varies along its length.
                float wear = fbm(fx / 40.f, static_cast<float>(y), 3, 83u);
                c = c * ((0.88f + 0.12f * wear) * lerp(0.75f, 1.f, smoothstep(0.f, 0.12f, u)) *
                         lerp(0.75f, 1.f, smoothstep(1.f, 0.88f, u)));
            }
            img.at(x, y) = opaque(c);
        }
    return img;
}

}  // namespace artgen
