// Gilded lettering: the header logo and the application icon.

#include "art.hpp"

#include <algorithm>
#include <cmath>

namespace artgen {

namespace {

struct Gilded {
    Image letters;      // fill and outline at final size
    Field silhouette;   // coverage of the outlined letters, for shadows
};

// Gold for letters from the top of the capitals (t = 0) to the baseline
// (t = 1), with the bright line a gilder leaves at the middle.
Rgb letter_gold(float t) {
    Rgb c = ramp({{0.00f, rgb8(255, 242, 200)},
                  {0.22f, palette::gold},
                  {0.46f, palette::amber},
                  {0.54f, rgb8(196, 148, 70)},
                  {0.80f, palette::bronze},
                  {1.00f, rgb8(132, 94, 44)}},
                 t);
    float line = std::exp(-0.5f * (t - 0.49f) * (t - 0.49f) / (0.022f * 0.022f));
    return screen(c, rgb8(255, 236, 186), 0.75f * line);
}

// `mask` is supersampled `ss` times; cap_top and baseline are in its pixels,
// bevel and outline widths in final pixels. `detail` scales down the bevel
// and the bright line for small renditions.
Gilded gild(const Field& mask, int ss, float cap_top, float baseline, float bevel, float outline,
            float detail = 1.f) {
    const float k = static_cast<float>(ss);
    Field sd = signed_distance(mask);
    // Height: a rounded shoulder rising over `bevel` pixels from the edge.
    Field height(mask.w, mask.h);
    for (std::size_t i = 0; i < sd.v.size(); ++i) {
        float t = clamp01(-sd.v[i] / (bevel * k));
        height.v[i] = bevel * (1.f - (1.f - t) * (1.f - t));
    }
    Image out(mask.w, mask.h);
    Field shape(mask.w, mask.h);
    for (int y = 0; y < mask.h; ++y)
        for (int x = 0; x < mask.w; ++x) {
            float d = sd.at(x, y);
            float cover_outline = clamp01(0.5f - (d - outline * k));
            shape.at(x, y) = cover_outline;
            if (cover_outline <= 0.f)
                continue;
            // Slope per final pixel.
            float sx = 0.5f * (height.get(x + 1, y) - height.get(x - 1, y)) * k;
            float sy = 0.5f * (height.get(x, y + 1) - height.get(x, y - 1)) * k;
            float l = light_from_slope(sx * detail, sy * detail);
            float t = (static_cast<float>(y) + 0.5f - cap_top) / (baseline - cap_top);
            Rgb base = detail < 1.f ? mix(ramp({{0.f, rgb8(255, 236, 180)}, {0.5f, palette::gold}, {1.f, palette::amber}}, t),
                                          letter_gold(t), detail)
                                    : letter_gold(t);
            Rgb fill = base * (0.42f + 0.9f * l);
            fill = {std::min(fill.r, 1.f), std::min(fill.g, 1.f), std::min(fill.b, 1.f)};
            // The outline is dark, with a faint bronze lip where its outer edge
            // faces the light.
            float lip = outline > 0.f ? clamp01(1.f - std::fabs(d / k - outline * 0.6f) / (outline * 0.5f)) : 0.f;
            float gx = sd.get(x + 1, y) - sd.get(x - 1, y), gy = sd.get(x, y + 1) - sd.get(x, y - 1);
            float gl = std::sqrt(gx * gx + gy * gy) + 1e-6f;
            float facing = clamp01((-gx * 0.6f - gy * 0.8f) / gl);
            Rgb edge = mix(rgb8(20, 13, 8), palette::umber * 0.8f, 0.55f * lip * facing * detail);
            float cover_fill = clamp01(0.5f - d);
            Rgba px = with_alpha(edge, cover_outline);
            px = over(px, with_alpha(fill, cover_fill));
            out.at(x, y) = px;
        }
    return {downsample(out, ss), downsample(shape, ss)};
}

// A soft dark shadow of `silhouette`, moved by (dx, dy) final pixels.
Image shadow(const Field& silhouette, float sigma, float dx, float dy, float opacity, Rgb colour) {
    Field f(silhouette.w, silhouette.h);
    for (int y = 0; y < f.h; ++y)
        for (int x = 0; x < f.w; ++x)
            f.at(x, y) = silhouette.sample(static_cast<float>(x) + 0.5f - dx, static_cast<float>(y) + 0.5f - dy);
    // Sampling clamps at the border; nothing is there in these images.
    blur(f, sigma, sigma);
    Image img(f.w, f.h);
    for (std::size_t i = 0; i < f.v.size(); ++i)
        img.px[i] = with_alpha(colour, clamp01(f.v[i] * opacity));
    return img;
}

// The Q alone, for the icon: Cinzel's tail sweeps almost a cap height past
// the bowl, which will not fit a square, so the part beyond the bowl is drawn
// in smoothly (no kink where the squeeze starts).
struct QMark {
    Field mask;
    float x0, y0, width, height;  // ink box
    float baseline;
};

QMark q_mark(const Font& font, float cap) {
    const int pad = static_cast<int>(cap * 0.2f) + 4;
    Field wide(static_cast<int>(cap * 2.2f) + 2 * pad, static_cast<int>(cap * 1.6f) + 2 * pad);
    const float baseline = static_cast<float>(pad) + cap * 1.1f;
    font.draw(wide, 'Q', font.scale_for_cap_height(cap), static_cast<float>(pad), baseline);
    // Right edge of the bowl, from rows well above the tail; then the tail's end.
    int bowl = 0, tail = 0;
    for (int y = 0; y < wide.h; ++y)
        for (int x = 0; x < wide.w; ++x)
            if (wide.at(x, y) >= 0.5f) {
                tail = std::max(tail, x);
                if (static_cast<float>(y) < baseline - 0.3f * cap)
                    bowl = std::max(bowl, x);
            }
    const float squeeze = 0.5f;
    float src_len = static_cast<float>(tail - bowl), out_len = squeeze * src_len;
    float a = (src_len - out_len) / (out_len * out_len);
    QMark q;
    q.mask = Field(wide.w, wide.h);
    for (int y = 0; y < wide.h; ++y)
        for (int x = 0; x < wide.w; ++x) {
            float fx = static_cast<float>(x) + 0.5f;
            float d = fx - static_cast<float>(bowl);
            float src = d <= 0.f ? fx : static_cast<float>(bowl) + d + a * d * d;
            q.mask.at(x, y) = src < static_cast<float>(wide.w) ? wide.sample(src, static_cast<float>(y) + 0.5f) : 0.f;
        }
    float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    for (int y = 0; y < q.mask.h; ++y)
        for (int x = 0; x < q.mask.w; ++x)
            if (q.mask.at(x, y) > 0.02f) {
                x0 = std::min(x0, static_cast<float>(x));
                x1 = std::max(x1, static_cast<float>(x + 1));
                y0 = std::min(y0, static_cast<float>(y));
                y1 = std::max(y1, static_cast<float>(y + 1));
            }
    q.x0 = x0;
    q.y0 = y0;
    q.width = x1 - x0;
    q.height = y1 - y0;
    q.baseline = baseline;
    return q;
}

}  // namespace

Image logo(const Font& font) {
    const int W = 760, H = 155, ss = 4;
    const float margin_x = 16.f, margin_y = 12.f;
    const char* text = "QUORVALE";
    const float initial = 1.24f;  // the Q is drawn larger
    const float tracking = 0.10f; // of the cap height

    // Lay out at a trial size, then scale to fill the width.
    auto measure = [&](float cap, float& x0, float& x1, float& top, float& bottom) {
        float s = font.scale_for_cap_height(cap);
        float pen = 0.f;
        x0 = 1e9f;
        x1 = -1e9f;
        top = 1e9f;
        bottom = -1e9f;
        for (const char* p = text; *p; ++p) {
            float gs = p == text ? s * initial : s;
            float bx0, by0, bx1, by1;
            font.ink_box(*p, gs, bx0, by0, bx1, by1);
            x0 = std::min(x0, pen + bx0);
            x1 = std::max(x1, pen + bx1);
            top = std::min(top, by0);
            bottom = std::max(bottom, by1);
            pen += font.advance(*p, gs) + tracking * cap;
            if (p[1])
                pen += font.kern(*p, p[1], gs);
        }
    };
    float x0, x1, top, bottom;
    measure(100.f, x0, x1, top, bottom);
    float cap = 100.f * std::min((W - 2.f * margin_x) / (x1 - x0), (H - 2.f * margin_y) / (bottom - top));
    measure(cap, x0, x1, top, bottom);
    float ox = (W - (x1 - x0)) * 0.5f - x0;
    float baseline = (H - (bottom - top)) * 0.5f - top;

    Field mask(W * ss, H * ss);
    float s = font.scale_for_cap_height(cap * ss);
    float pen = ox * ss;
    for (const char* p = text; *p; ++p) {
        float gs = p == text ? s * initial : s;
        font.draw(mask, *p, gs, pen, baseline * ss);
        pen += font.advance(*p, gs) + tracking * cap * ss;
        if (p[1])
            pen += font.kern(*p, p[1], gs);
    }
    Gilded g = gild(mask, ss, (baseline - cap) * ss, baseline * ss, 2.6f, 2.2f);

    Image out(W, H);
    composite(out, shadow(g.silhouette, 7.f, 0.f, 2.f, 0.55f, rgb8(4, 3, 2)), 0, 0);
    composite(out, shadow(g.silhouette, 2.2f, 1.5f, 3.f, 0.9f, rgb8(6, 4, 3)), 0, 0);
    composite(out, g.letters, 0, 0);
    return out;
}

Image icon(const Font& font, int size) {
    // Small sizes get their own simpler drawing: a bigger, thickened Q, a flat
    // gradient and no inner frame, so the letter survives 16 pixels.
    const bool small = size <= 32;
    const int ss = size <= 32 ? 16 : (size <= 64 ? 8 : 4);
    const int n = size * ss;
    const float fs = static_cast<float>(size), k = static_cast<float>(ss);

    Image plate(n, n);
    const float margin = small ? 0.f : fs * 0.03f;
    const float half = fs * 0.5f - margin;
    const float radius = fs * (small ? 0.16f : 0.19f);
    const float frame_in = fs * 0.045f, frame_out = fs * 0.085f;  // inner gold frame, from the edge
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            float fx = (static_cast<float>(x) + 0.5f) / k, fy = (static_cast<float>(y) + 0.5f) / k;
            float d = rounded_box(fx, fy, fs * 0.5f, fs * 0.5f, half, half, radius);
            float cover = clamp01(0.5f - d * k);
            if (cover <= 0.f)
                continue;
            // Dark ground, warmer and lighter behind the letter.
            float cx = fx / fs - 0.5f, cy = fy / fs - 0.42f;
            float r = std::sqrt(cx * cx + cy * cy);
            Rgb c = mix(rgb8(58, 42, 28), rgb8(14, 11, 10), smoothstep(0.f, 0.62f, r));
            if (!small)
                c = c * (1.f + 0.12f * fbm(fx / fs * 14.f, fy / fs * 14.f, 4, 61u));
            if (!small) {
                // A gilded frame inset from the edge, rounded in section.
                float depth = -d;
                if (depth > frame_in - fs * 0.01f && depth < frame_out + fs * 0.01f) {
                    float mid = 0.5f * (frame_in + frame_out), w = 0.5f * (frame_out - frame_in);
                    float u = (depth - mid) / w;  // -1 outer edge .. 1 inner edge
                    float band = clamp01((1.f - std::fabs(u)) * w * k * 0.5f);
                    // Outward direction of the plate edge at this point.
                    float e = 0.02f;
                    float gx = rounded_box(fx + e, fy, fs * 0.5f, fs * 0.5f, half, half, radius) - d;
                    float gy = rounded_box(fx, fy + e, fs * 0.5f, fs * 0.5f, half, half, radius) - d;
                    float gl = std::sqrt(gx * gx + gy * gy) + 1e-9f;
                    // Rounded section: slope along the outward direction.
                    float slope = -u * 1.2f;
                    float l = light_from_slope(slope * gx / gl, slope * gy / gl);
                    c = mix(c, gilt(l * 0.95f), band);
                }
            } else if (size >= 24) {
                // One pixel of bronze at the edge is all the frame there is.
                float edge = clamp01(1.f - std::fabs(-d - 0.5f) / 0.5f);
                c = mix(c, palette::bronze * 0.9f, 0.85f * edge);
            }
            plate.at(x, y) = with_alpha(c, cover);
        }
    Image out = downsample(plate, ss);

    // The letter, with its swash tail drawn in so it fits the square.
    QMark q = q_mark(font, 100.f);
    float fit = small ? 0.9f : 0.68f;
    float qk = std::min(fit * static_cast<float>(n) / q.width, fit * static_cast<float>(n) / q.height);
    float cap = 100.f * qk;
    q = q_mark(font, cap);
    // Centred on the ink, nudged up: the tail makes the bottom look heavier.
    int ox = static_cast<int>(std::lround((static_cast<float>(n) - q.width) * 0.5f - q.x0));
    int oy = static_cast<int>(std::lround((static_cast<float>(n) - q.height) * 0.5f - q.y0 - (small ? 0.f : 0.02f) * n));
    Field mask(n, n);
    for (int y = 0; y < q.mask.h; ++y)
        for (int x = 0; x < q.mask.w; ++x) {
            int mx = x + ox, my = y + oy;
            if (mx >= 0 && my >= 0 && mx < n && my < n)
                mask.at(mx, my) = q.mask.at(x, y);
        }
    float base = q.baseline + static_cast<float>(oy);
    if (small) {
        // Thicken the hairlines so they stay visible.
        Field sd = signed_distance(mask);
        float grow = (size <= 16 ? 0.55f : 0.4f) * k;
        for (std::size_t i = 0; i < mask.v.size(); ++i)
            mask.v[i] = clamp01(0.5f - (sd.v[i] - grow));
    }
    Gilded g = gild(mask, ss, base - cap, base, small ? 1.f : fs * 0.022f, small ? 0.f : fs * 0.012f,
                    small ? 0.f : 1.f);
    if (!small)
        composite(out, shadow(g.silhouette, fs * 0.018f, fs * 0.006f, fs * 0.014f, 0.85f, rgb8(4, 3, 2)), 0, 0);
    composite(out, g.letters, 0, 0);
    return out;
}

}  // namespace artgen
