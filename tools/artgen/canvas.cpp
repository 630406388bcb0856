/*
 * Supplies the float image toolkit the artwork generator draws with: colour maths, hashed lattice
 * noise, scalar fields with blurs, distance transforms and supersampling resolves, and the final
 * 8-bit conversion and PNG/JPEG encoding through stb. Images stay premultiplied RGBA floats until
 * to_bytes, which alone unpremultiplies, fills transparent pixels with nearby colour and
 * optionally dithers; encode_png and encode_jpg both go through it. Noise depends only on integer
 * lattice coordinates and the seed, so equal arguments give equal values. signed_distance runs
 * distance_to_inside twice, which in turn runs edt_line over every column and then every row.
 */
#include "canvas.hpp"

#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace artgen {

float clamp01(float v) { return v < 0.f ? 0.f : (v > 1.f ? 1.f : v); }

float smoothstep(float e0, float e1, float x) {
    // Divides by e1 - e0, so the edges must differ; e.g. e0 = 0, e1 = 1, x = 0.25 gives t = 0.25
    // and 0.0625 · 2.5 = 0.15625.
    float t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.f - 2.f * t);
}

float lerp(float a, float b, float t) { return a + (b - a) * t; }

Rgb mix(Rgb a, Rgb b, float t) { return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t)}; }

Rgb screen(Rgb base, Rgb light, float amount) {
    // Inverts, multiplies and inverts again, so with inputs in 0..1 the result never falls below
    // base; e.g. base 0.5, light 1, amount 0.5 gives 1 - 0.5 · 0.5 = 0.75.
    auto s = [&](float b, float l) { return 1.f - (1.f - b) * (1.f - clamp01(l * amount)); };
    return {s(base.r, light.r), s(base.g, light.g), s(base.b, light.b)};
}

Rgba over(Rgba dst, Rgba src) {
    // Premultiplied colours let all four channels share one factor: the destination keeps the
    // share the source leaves uncovered, e.g. source alpha 0.25 keeps 75 % of dst.
    float k = 1.f - src.a;
    return {src.r + dst.r * k, src.g + dst.g * k, src.b + dst.b * k, src.a + dst.a * k};
}

Rgb ramp(std::initializer_list<Stop> stops, float t) {
    const Stop* s = stops.begin();
    std::size_t n = stops.size();
    // Expects at least one stop and increasing positions; t at or before the first stop returns
    // its colour, and t past the last returns the last colour.
    if (t <= s[0].t)
        return s[0].c;
    for (std::size_t i = 1; i < n; ++i) {
        if (t <= s[i].t) {
            // u is the position between the two bracketing stops; e.g. stops at 0 and 1 with t =
            // 0.25 give u = 0.25, smoothed to 0.15625.
            float u = (t - s[i - 1].t) / (s[i].t - s[i - 1].t);
            // Smoothed so the stops do not show as creases in metal.
            u = u * u * (3.f - 2.f * u);
            return mix(s[i - 1].c, s[i].c, u);
        }
    }
    return s[n - 1].c;
}

float rounded_box(float x, float y, float cx, float cy, float hx, float hy, float r) {
    // Folds the point into one quadrant and measures from the corner circle centres: outside, the
    // length of the positive excess minus r; inside, the larger negative component minus r. E.g.
    // the centre of a box with hx = hy = 10 and r = 2 gives qx = qy = -8, so -8 - 2 = -10.
    float qx = std::fabs(x - cx) - hx + r, qy = std::fabs(y - cy) - hy + r;
    float ox = std::max(qx, 0.f), oy = std::max(qy, 0.f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.f) - r;
}

// ---- noise ----------------------------------------------------------------

std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    // Mixes seed and both coordinates with separate multipliers, then alternating xor-shifts and
    // multiplications spread those bits across the word.
    std::uint32_t h = seed * 0x9E3779B9u ^ x * 0x85EBCA6Bu ^ y * 0xC2B2AE35u;
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

float hash01(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    // Keeps the top 24 bits, which a float holds exactly, so the result reaches at most 1 - 2^-24
    // and never rounds up to 1.
    return static_cast<float>(hash(x, y, seed) >> 8) * (1.f / 16777216.f);
}

namespace {

// Quintic 6t⁵ - 15t⁴ + 10t³: 0 at 0 and 1 at 1 with zero first and second derivatives there, so
// noise shows no creases along lattice lines.
float fade(float t) { return t * t * t * (t * (t * 6.f - 15.f) + 10.f); }

float lattice(int x, int y, std::uint32_t seed) {
    return hash01(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), seed) * 2.f - 1.f;
}

}  // namespace

float value_noise(float x, float y, std::uint32_t seed) {
    // floor rather than truncation, so negative coordinates pick the cell to their left; at
    // integer points the result is exactly that lattice value.
    float fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = fade(x - fx), ty = fade(y - fy);
    float a = lerp(lattice(ix, iy, seed), lattice(ix + 1, iy, seed), tx);
    float b = lerp(lattice(ix, iy + 1, seed), lattice(ix + 1, iy + 1, seed), tx);
    return lerp(a, b, ty);
}

float value_noise1(float x, std::uint32_t seed) {
    float fx = std::floor(x);
    int ix = static_cast<int>(fx);
    return lerp(lattice(ix, 0, seed), lattice(ix + 1, 0, seed), fade(x - fx));
}

float fbm(float x, float y, int octaves, std::uint32_t seed, float gain) {
    float sum = 0.f, amp = 1.f, norm = 0.f;
    for (int i = 0; i < octaves; ++i) {
        // Each octave is rotated a little so lattice lines do not stack up.
        sum += amp * value_noise(x, y, seed + 101u * static_cast<std::uint32_t>(i));
        norm += amp;
        // This matrix scales by √(1.6² + 1.2²) = 2 while rotating, which doubles the frequency
        // each octave; the added offsets move each octave's origin away from the previous one's.
        float nx = x * 1.6f - y * 1.2f, ny = x * 1.2f + y * 1.6f;
        x = nx + 17.3f;
        y = ny + 9.1f;
        amp *= gain;
    }
    // Dividing by the summed amplitudes keeps the range near [-1, 1]; e.g. 3 octaves at gain 0.5
    // give norm = 1 + 0.5 + 0.25 = 1.75.
    return sum / norm;
}

float fbm1(float x, int octaves, std::uint32_t seed, float gain) {
    float sum = 0.f, amp = 1.f, norm = 0.f;
    for (int i = 0; i < octaves; ++i) {
        sum += amp * value_noise1(x, seed + 101u * static_cast<std::uint32_t>(i));
        norm += amp;
        // Only scales by 2.03 and shifts, so the frequency grows slightly faster than doubling
        // each octave.
        x = x * 2.03f + 5.7f;
        amp *= gain;
    }
    return sum / norm;
}

// ---- fields and images ------------------------------------------------------

float Field::get(int x, int y) const {
    // Clamping repeats the edge pixel, so bilinear sampling past the border reads edge values
    // instead of indexing outside v.
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, h - 1);
    return at(x, y);
}

float Field::sample(float x, float y) const {
    // Shifts to pixel-centre coordinates: sample(1.5, 0.5) becomes (1, 0), so tx = ty = 0 and it
    // returns at(1, 0) exactly.
    x -= 0.5f;
    y -= 0.5f;
    float fx = std::floor(x), fy = std::floor(y);
    int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    float tx = x - fx, ty = y - fy;
    float a = lerp(get(ix, iy), get(ix + 1, iy), tx);
    float b = lerp(get(ix, iy + 1), get(ix + 1, iy + 1), tx);
    return lerp(a, b, ty);
}

namespace {

std::vector<float> gaussian_kernel(float sigma) {
    // Taps reach out to ceil(3σ); σ = 1 gives r = 3 and 7 weights, normalised below so a flat
    // field keeps its level away from edges.
    int r = static_cast<int>(std::ceil(sigma * 3.f));
    std::vector<float> k(static_cast<std::size_t>(2 * r + 1));
    float sum = 0.f;
    for (int i = -r; i <= r; ++i) {
        float v = std::exp(-0.5f * static_cast<float>(i * i) / (sigma * sigma));
        k[static_cast<std::size_t>(i + r)] = v;
        sum += v;
    }
    for (float& v : k)
        v /= sum;
    return k;
}

// Blurs `count` lines of `len` samples each; sample i of line l sits at
// data[l * line_step + i * step], with `channels` floats per sample.
void blur_lines(float* data, int count, int len, std::size_t line_step, std::size_t step, int channels,
                float sigma) {
    if (sigma <= 0.f)
        return;
    std::vector<float> k = gaussian_kernel(sigma);
    int r = static_cast<int>(k.size() / 2);
    // Each line is copied out first because results are written back in place; reading base
    // directly would mix already blurred samples into later ones.
    std::vector<float> line(static_cast<std::size_t>(len) * channels);
    for (int l = 0; l < count; ++l) {
        float* base = data + static_cast<std::size_t>(l) * line_step;
        for (int i = 0; i < len; ++i)
            for (int c = 0; c < channels; ++c)
                line[static_cast<std::size_t>(i) * channels + c] = base[i * step + c];
        for (int i = 0; i < len; ++i) {
            // Taps past either end are dropped without renormalising the weights, which is how
            // outside the edge counts as empty.
            int lo = std::max(0, i - r), hi = std::min(len - 1, i + r);
            for (int c = 0; c < channels; ++c) {
                float acc = 0.f;
                for (int j = lo; j <= hi; ++j)
                    acc += line[static_cast<std::size_t>(j) * channels + c] * k[static_cast<std::size_t>(j - i + r)];
                base[i * step + c] = acc;
            }
        }
    }
}

}  // namespace

void blur(Field& f, float sigma_x, float sigma_y) {
    // Rows first: h lines of w contiguous samples; then columns: w lines whose samples lie w
    // floats apart.
    blur_lines(f.v.data(), f.h, f.w, static_cast<std::size_t>(f.w), 1, 1, sigma_x);
    blur_lines(f.v.data(), f.w, f.h, 1, static_cast<std::size_t>(f.w), 1, sigma_y);
}

void blur(Image& img, float sigma_x, float sigma_y) {
    float* d = &img.px[0].r;
    blur_lines(d, img.h, img.w, static_cast<std::size_t>(img.w) * 4, 4, 4, sigma_x);
    blur_lines(d, img.w, img.h, 4, static_cast<std::size_t>(img.w) * 4, 4, sigma_y);
}

Field downsample(const Field& f, int k) {
    // Integer division drops leftover rows and columns: w = 10, k = 4 gives 2 output columns from
    // source columns 0..7, and columns 8 and 9 are ignored.
    Field out(f.w / k, f.h / k);
    float inv = 1.f / static_cast<float>(k * k);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            float s = 0.f;
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < k; ++i)
                    s += f.at(x * k + i, y * k + j);
            out.at(x, y) = s * inv;
        }
    return out;
}

Image downsample(const Image& img, int k) {
    Image out(img.w / k, img.h / k);
    // Averaging premultiplied values weighs each sample's colour by its coverage, so fully
    // transparent samples add nothing to the colour.
    float inv = 1.f / static_cast<float>(k * k);
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            Rgba s{};
            for (int j = 0; j < k; ++j)
                for (int i = 0; i < k; ++i)
                    s = s + img.at(x * k + i, y * k + j);
            out.at(x, y) = s * inv;
        }
    return out;
}

Image resize(const Image& img, int w, int h) {
    Image out(w, h);
    // Strides of 0 tell stb the rows are packed; all 4 channels are resized alike, which suits
    // premultiplied data.
    if (!stbir_resize_float(&img.px[0].r, img.w, img.h, 0, &out.px[0].r, w, h, 0, 4))
        throw std::runtime_error("resize failed");
    return out;
}

namespace {

// One line of the squared Euclidean distance transform (Felzenszwalb and
// Huttenlocher): the lower envelope of parabolas rooted at each sample.
void edt_line(const double* f, double* d, int n, std::vector<int>& v, std::vector<double>& z) {
    const double inf = std::numeric_limits<double>::infinity();
    auto at = [](auto& vec, int i) -> auto& { return vec[static_cast<std::size_t>(i)]; };
    int k = 0;
    at(v, 0) = 0;
    at(z, 0) = -inf;
    at(z, 1) = inf;
    for (int q = 1; q < n; ++q) {
        // x where the parabola rooted at q meets the one rooted at p, i.e. where (x - q)² + f[q]
        // equals (x - p)² + f[p].
        auto cross = [&](int p) { return ((f[q] + q * q) - (f[p] + p * p)) / (2.0 * q - 2.0 * p); };
        double s = cross(at(v, k));
        // While the new parabola overtakes the envelope's top one before that one's range begins,
        // the top one is hidden and is popped.
        while (s <= at(z, k)) {
            --k;
            s = cross(at(v, k));
        }
        ++k;
        at(v, k) = q;
        at(z, k) = s;
        // z holds range boundaries, one more than roots, which is why callers size z at n + 1.
        at(z, k + 1) = inf;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        // Walks q left to right, advancing to the parabola whose range covers q; its value is the
        // lowest (q - p)² + f[p] over all p.
        while (at(z, k + 1) < q)
            ++k;
        int p = at(v, k);
        d[q] = (q - p) * (q - p) + f[p];
    }
}

}  // namespace

Field distance_to_inside(const Field& mask) {
    // Stands in for infinity: far beyond any squared distance on a canvas, yet
    // small enough that sums with it keep their precision in a double.
    const double far = 1e10;
    // Scratch lines are sized for the longer side so the column and row passes can share them.
    int n = std::max(mask.w, mask.h);
    std::vector<double> sq(mask.v.size());
    // Inside pixels cost 0 and all others far, so results are distances to the nearest inside
    // pixel; with no inside pixel at all they come out near √1e10 = 1e5.
    for (std::size_t i = 0; i < mask.v.size(); ++i)
        sq[i] = mask.v[i] >= 0.5f ? 0.0 : far;
    std::vector<double> f(static_cast<std::size_t>(n)), out(static_cast<std::size_t>(n));
    std::vector<int> v(static_cast<std::size_t>(n));
    std::vector<double> z(static_cast<std::size_t>(n) + 1);
    auto idx = [&](int x, int y) { return static_cast<std::size_t>(y) * mask.w + x; };
    // The column pass leaves each cell's squared vertical distance to the nearest inside pixel in
    // its column; the row pass combines these into the full squared distance, and sqrt is taken
    // only at the end.
    for (int x = 0; x < mask.w; ++x) {
        for (int y = 0; y < mask.h; ++y)
            f[static_cast<std::size_t>(y)] = sq[idx(x, y)];
        edt_line(f.data(), out.data(), mask.h, v, z);
        for (int y = 0; y < mask.h; ++y)
            sq[idx(x, y)] = out[static_cast<std::size_t>(y)];
    }
    Field d(mask.w, mask.h);
    for (int y = 0; y < mask.h; ++y) {
        for (int x = 0; x < mask.w; ++x)
            f[static_cast<std::size_t>(x)] = sq[idx(x, y)];
        edt_line(f.data(), out.data(), mask.w, v, z);
        for (int x = 0; x < mask.w; ++x)
            d.at(x, y) = static_cast<float>(std::sqrt(out[static_cast<std::size_t>(x)]));
    }
    return d;
}

Field signed_distance(const Field& mask) {
    Field inv(mask.w, mask.h);
    for (std::size_t i = 0; i < mask.v.size(); ++i)
        inv.v[i] = mask.v[i] >= 0.5f ? 0.f : 1.f;
    Field out_d = distance_to_inside(mask);
    Field in_d = distance_to_inside(inv);
    Field sd(mask.w, mask.h);
    for (std::size_t i = 0; i < sd.v.size(); ++i)
        sd.v[i] = out_d.v[i] > 0.f ? out_d.v[i] - 0.5f : -(in_d.v[i] - 0.5f);
    return sd;
}

void composite(Image& dst, const Image& src, int ox, int oy) {
    for (int y = 0; y < src.h; ++y) {
        // Rows and columns falling outside dst are skipped, so src may overhang any edge or sit at
        // negative offsets.
        int dy = y + oy;
        if (dy < 0 || dy >= dst.h)
            continue;
        for (int x = 0; x < src.w; ++x) {
            int dx = x + ox;
            if (dx < 0 || dx >= dst.w)
                continue;
            dst.at(dx, dy) = over(dst.at(dx, dy), src.at(x, y));
        }
    }
}

void fill_through(Image& dst, const Field& coverage, Rgb c, float opacity) {
    for (std::size_t i = 0; i < dst.px.size(); ++i) {
        // coverage is indexed alongside dst.px, so it must hold at least as many values; pixels
        // with zero alpha are left untouched.
        float a = clamp01(coverage.v[i] * opacity);
        if (a > 0.f)
            dst.px[i] = over(dst.px[i], with_alpha(c, a));
    }
}

// ---- output -------------------------------------------------------------------

std::vector<std::uint8_t> to_bytes(const Image& img, int channels, float dither, std::uint32_t seed) {
    // Colour for fully transparent pixels, taken from blurred neighbourhoods of
    // two sizes, then from the image as a whole.
    Image near_c, far_c;
    Rgba total{};
    // The blurred copies and the total are built only for alpha output; for 3 channels they stay
    // empty and are never read.
    if (channels == 4) {
        near_c = img;
        far_c = img;
        blur(near_c, 2.f, 2.f);
        blur(far_c, 12.f, 12.f);
        for (const Rgba& p : img.px)
            total = total + p;
    }

    auto unpremultiply = [](Rgba p) -> Rgb { return {p.r / p.a, p.g / p.a, p.b / p.a}; };
    std::vector<std::uint8_t> out(static_cast<std::size_t>(img.w) * img.h * channels);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            std::size_t i = static_cast<std::size_t>(y) * img.w + x;
            Rgba p = img.px[i];
            float a = clamp01(p.a);
            Rgb c;
            // A pixel keeps its own colour once its alpha byte would be at least 1 (0.5/255 · 255
            // = 0.5 rounds up); fainter ones borrow from the 2-pixel blur, then the 12-pixel blur,
            // then the image total, and stay black if even that has no alpha.
            if (channels == 3)
                c = {p.r, p.g, p.b};  // opaque output: whatever is under the image is black
            else if (a >= 0.5f / 255.f)
                c = unpremultiply(p);
            else if (near_c.px[i].a > 1e-4f)
                c = unpremultiply(near_c.px[i]);
            else if (far_c.px[i].a > 1e-5f)
                c = unpremultiply(far_c.px[i]);
            else if (total.a > 0.f)
                c = unpremultiply(total);
            float ch[4] = {c.r, c.g, c.b, a};
            for (int k = 0; k < channels; ++k) {
                float v = ch[k] * 255.f;
                // Only colour channels are dithered; alpha (k = 3) is rounded as it stands.
                if (dither > 0.f && k < 3) {
                    auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
                    // Two uniform values in [0, 1) minus 1 give triangular noise in [-1, 1); the
                    // per-channel seed offset makes the R, G and B noise differ.
                    float n = hash01(ux, uy, seed + 7u * static_cast<std::uint32_t>(k)) +
                              hash01(ux, uy, seed + 7u * static_cast<std::uint32_t>(k) + 3u) - 1.f;
                    v += n * dither;
                }
                // Rounds half up, then clamps so overshoot from dither or out-of-range colour
                // stays within a byte; e.g. 254.7 becomes 255 and 256.2 is clamped to 255.
                v = std::floor(v + 0.5f);
                out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(k)] =
                    static_cast<std::uint8_t>(std::clamp(v, 0.f, 255.f));
            }
        }
    return out;
}

namespace {

void append_bytes(void* context, void* data, int size) {
    // stb's write callback: context is the vector passed to the writer, and each chunk is appended
    // in the order stb emits it.
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

}  // namespace

std::vector<std::uint8_t> encode_png(const Image& img, int channels) {
    std::vector<std::uint8_t> pixels = to_bytes(img, channels);
    std::vector<std::uint8_t> png;
    // stb keeps this level in a global, so it is set before every encode; 9 is the strongest zlib
    // level.
    stbi_write_png_compression_level = 9;
    // The row stride is w · channels because to_bytes packs rows with no padding.
    if (!stbi_write_png_to_func(append_bytes, &png, img.w, img.h, channels, pixels.data(), img.w * channels))
        throw std::runtime_error("PNG encoding failed");
    return png;
}

std::vector<std::uint8_t> encode_jpg(const Image& img, int quality, float dither, std::uint32_t seed) {
    // JPEG carries no alpha, so pixels are converted with 3 channels, which leaves premultiplied
    // colour as if over black.
    std::vector<std::uint8_t> pixels = to_bytes(img, 3, dither, seed);
    std::vector<std::uint8_t> jpg;
    if (!stbi_write_jpg_to_func(append_bytes, &jpg, img.w, img.h, 3, pixels.data(), quality))
        throw std::runtime_error("JPEG encoding failed");
    return jpg;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    // Parent folders are created first; the file is truncated, and a failed open or write leaves
    // the stream failed, which throws.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace artgen
