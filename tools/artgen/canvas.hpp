#pragma once

// Float images and the handful of operations the artwork is built from.
// Colours are sRGB-encoded floats in 0..1; RGBA images hold premultiplied alpha
// so blurs, scaling and "over" need no special cases.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace artgen {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};

inline Rgb rgb8(int r, int g, int b) { return {r / 255.f, g / 255.f, b / 255.f}; }
inline Rgba opaque(Rgb c) { return {c.r, c.g, c.b, 1.f}; }
// Premultiplies: `c` at coverage `a`.
inline Rgba with_alpha(Rgb c, float a) { return {c.r * a, c.g * a, c.b * a, a}; }

inline Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline Rgb operator*(Rgb a, Rgb b) { return {a.r * b.r, a.g * b.g, a.b * b.b}; }
inline Rgba operator+(Rgba a, Rgba b) { return {a.r + b.r, a.g + b.g, a.b + b.b, a.a + b.a}; }
inline Rgba operator*(Rgba a, float k) { return {a.r * k, a.g * k, a.b * k, a.a * k}; }

float clamp01(float v);
float smoothstep(float e0, float e1, float x);
float lerp(float a, float b, float t);
Rgb mix(Rgb a, Rgb b, float t);
// Screen blend, for light added to light without clipping hard.
Rgb screen(Rgb base, Rgb light, float amount);
// Porter-Duff "over" for premultiplied colours.
Rgba over(Rgba dst, Rgba src);

// A colour ramp through stops at increasing positions; clamps outside them.
struct Stop {
    float t;
    Rgb c;
};
Rgb ramp(std::initializer_list<Stop> stops, float t);

// Signed distance to a box with rounded corners centred on (cx, cy) with
// half sizes hx, hy and corner radius r: negative inside.
float rounded_box(float x, float y, float cx, float cy, float hx, float hy, float r);

// ---- noise: hashed lattice values, so results depend only on the seed ----
std::uint32_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t seed);
float hash01(std::uint32_t x, std::uint32_t y, std::uint32_t seed);  // [0, 1)
float value_noise(float x, float y, std::uint32_t seed);             // [-1, 1]
float value_noise1(float x, std::uint32_t seed);                     // [-1, 1]
// Sum of `octaves` noise layers, each twice the frequency and `gain` times the
// amplitude of the last; normalised back to about [-1, 1].
float fbm(float x, float y, int octaves, std::uint32_t seed, float gain = 0.5f);
float fbm1(float x, int octaves, std::uint32_t seed, float gain = 0.5f);

// ---- scalar fields (masks, height maps) ----
struct Field {
    int w = 0, h = 0;
    std::vector<float> v;
    Field() = default;
    Field(int w_, int h_, float fill = 0.f) : w(w_), h(h_), v(static_cast<std::size_t>(w_) * h_, fill) {}
    float& at(int x, int y) { return v[static_cast<std::size_t>(y) * w + x]; }
    float at(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
    // Clamped at the borders.
    float get(int x, int y) const;
    float sample(float x, float y) const;  // bilinear, pixel centres at +0.5
};

struct Image {
    int w = 0, h = 0;
    std::vector<Rgba> px;
    Image() = default;
    Image(int w_, int h_, Rgba fill = {}) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_, fill) {}
    Rgba& at(int x, int y) { return px[static_cast<std::size_t>(y) * w + x]; }
    const Rgba& at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

// Separable Gaussian blur; sigmas in pixels, zero skips that axis. Outside the
// edge counts as empty (so shadows fade instead of smearing the border).
void blur(Field& f, float sigma_x, float sigma_y);
void blur(Image& img, float sigma_x, float sigma_y);

// Averages k x k blocks: the supersampling resolve.
Field downsample(const Field& f, int k);
Image downsample(const Image& img, int k);
// Filtered resize to an arbitrary size (premultiplied, so edges stay clean).
Image resize(const Image& img, int w, int h);

// Euclidean distance, in pixels, from each pixel centre to the nearest pixel
// whose value is >= 0.5. Inside pixels get 0.
Field distance_to_inside(const Field& mask);
// Negative inside, positive outside, half a pixel at the boundary.
Field signed_distance(const Field& mask);

// Copies `src` onto `dst` with its top-left at (x, y), "over".
void composite(Image& dst, const Image& src, int x, int y);
// A solid colour through a coverage field of the same size, "over".
void fill_through(Image& dst, const Field& coverage, Rgb c, float opacity = 1.f);

// ---- output ----
// 8-bit straight-alpha pixels. Transparent pixels take the colour of nearby
// visible ones so bilinear sampling does not pull in dark fringes. `dither`
// adds deterministic triangular noise of that many 8-bit steps.
std::vector<std::uint8_t> to_bytes(const Image& img, int channels, float dither = 0.f,
                                   std::uint32_t seed = 0);
std::vector<std::uint8_t> encode_png(const Image& img, int channels);
std::vector<std::uint8_t> encode_jpg(const Image& img, int quality, float dither, std::uint32_t seed);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace artgen
