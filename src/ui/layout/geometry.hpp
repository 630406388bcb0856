#pragma once

// The window's geometry as pure functions of plain rectangles, in logical
// pixels. The frame code feeds them the space it has and draws what they give;
// tests call them directly.
#include <array>
#include <optional>

#include "core/settings/tab.hpp"

namespace ui::layout {

struct Vec2 {
    float x = 0, y = 0;
    bool operator==(const Vec2&) const = default;
};

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;
    float right() const { return x + w; }
    float bottom() const { return y + h; }
    bool contains(Vec2 p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
    Vec2 center() const { return {x + w * 0.5f, y + h * 0.5f}; }
    bool operator==(const Rect&) const = default;
};

// Texture coordinates of the part of a picture that is drawn.
struct UvRect {
    float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
    bool operator==(const UvRect&) const = default;
};

struct Insets {
    float left = 0, right = 0, top = 0, bottom = 0;
};

Rect shrink(Rect r, float horizontal, float vertical);
Rect shrink(Rect r, Insets insets);

// ---- window ---------------------------------------------------------------
inline constexpr Vec2 initial_window_size{1080, 680};
inline constexpr Vec2 minimum_window_size{920, 600};

// The content scale the window uses for a monitor's reported one: 0.5 to 4.
float usable_content_scale(float reported);

// What a monitor of another content scale asks of the window (it moved there,
// or the player changed the scaling): the scale it takes, its size in pixels
// keeping its logical size, and the smallest size at that scale. Nothing when
// the scale stays.
struct Rescale {
    float scale = 1;
    Vec2 window;
    Vec2 minimum;
};
std::optional<Rescale> rescale_window(float current_scale, float reported, Vec2 window_pixels);

// ---- header -----------------------------------------------------------------
inline constexpr float header_height = 72;
inline constexpr float logo_height = 54;
inline constexpr float logo_max_width = 266;
inline constexpr float tab_button_min_width = 98;
inline constexpr float tab_button_height = 34;
inline constexpr float tab_button_gap = 4;
inline constexpr float logo_tab_gap = 16;

// The logo drawn 54 high keeping its aspect, never wider than 266.
Vec2 logo_size(Vec2 picture);

struct HeaderGeometry {
    Rect bar;    // the whole header
    Rect inner;  // where the logo, the tabs and the status block go
    Rect logo;
    std::array<Rect, 3> tabs;  // PLAY, SETTINGS, CREDITS
    float status_left = 0;     // the status block may use [status_left, inner.right())
};
// `tab_label_widths` are the widths the tab buttons need for their labels
// (label plus the buttons' inner margins); each button is at least 98 wide.
HeaderGeometry header_geometry(float window_width, Vec2 logo_picture, std::array<float, 3> tab_label_widths);

// ---- footer -----------------------------------------------------------------
inline constexpr Insets footer_margin{18, 18, 5, 5};
struct FooterFit {
    float disclaimer_width = 0;  // the width the disclaimer may use
    bool disclaimer_cut = false;
};
// The version line always stays whole at the right; the disclaimer gets what is left.
FooterFit footer_fit(float row_width, float disclaimer_width, float version_width, float gap);

// ---- central area -----------------------------------------------------------
// The part of `picture` that covers `area` without distortion: sides cut 62 %
// on the left and 38 % on the right, top and bottom cut evenly.
UvRect cover_crop(Vec2 area, Vec2 picture);
inline constexpr float darkened_left_fraction = 0.42f;

// Inner margin of the central area per tab (horizontal, vertical on each side).
Vec2 central_inset(core::Tab tab);

inline constexpr float play_account_column = 344;
inline constexpr float play_column_gap = 22;
inline constexpr float play_news_min = 260;
inline constexpr float news_card_max_height = 250;
inline constexpr float banner_gap = 10;

struct PlayColumns {
    float account = 0;
    float gap = 0;
    float news = 0;
};
PlayColumns play_columns(float content_width);
// Content width of the account card in its column.
float account_content_width(float column_width);

struct NewsCardGeometry {
    float space_above = 0;  // pushes the card to the bottom of a tall column
    float content_width = 0;
    float content_height = 0;
};
NewsCardGeometry news_card_geometry(float column_width, float column_height);

inline constexpr float settings_card_max_width = 680;
inline constexpr float card_gap = 14;
float settings_card_width(float available);
// Content width inside a settings card of width w, and its divider width.
float settings_content_width(float card_width);
float settings_divider_width(float card_width);
// Credits card: content and divider widths for the available width.
float credits_content_width(float available);
float credits_divider_width(float available);
// The launcher status block's width.
float launcher_status_width(float available);

// ---- play dock ----------------------------------------------------------------
inline constexpr float dock_height = 100;
inline constexpr Vec2 repair_button_size{112, 42};
inline constexpr Vec2 play_button_size{212, 64};
inline constexpr float bar_height = 24;

struct DockGeometry {
    Rect dock;
    Rect inner;
    float status_column_width = 0;
    Rect repair_button;
    Rect play_button;
};
// `dock` is the whole dock rectangle.
DockGeometry dock_geometry(Rect dock);

// The drawn part of the progress bar fill: its rectangle and texture range.
struct BarFill {
    bool visible = false;
    Rect rect;
    UvRect uv;
};
BarFill bar_fill(Rect bar, float fraction);

}  // namespace ui::layout
