/*
 * Layout arithmetic in logical units, with no toolkit calls. It shrinks rectangles by insets and
 * places the header and dock rows left to right. It also works out column and card widths with
 * floors, picture crops, the progress fill and the window size after a content-scale change.
 */
#include "ui/layout/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace ui::layout {

Rect shrink(Rect r, float horizontal, float vertical) {
    return shrink(r, Insets{horizontal, horizontal, vertical, vertical});
}

Rect shrink(Rect r, Insets in) {
    // Width and height clamp at 0, so insets larger than the rectangle give an empty one.
    return {r.x + in.left, r.y + in.top, std::max(0.0f, r.w - in.left - in.right),
            std::max(0.0f, r.h - in.top - in.bottom)};
}

Vec2 logo_size(Vec2 picture) {
    // The height floor of 1 guards against an empty picture. The width is capped at logo_max_width
    // while the height stays fixed, so a very wide logo does not keep its aspect ratio.
    float aspect = picture.x / std::max(picture.y, 1.0f);
    return {std::min(logo_height * aspect, logo_max_width), logo_height};
}

HeaderGeometry header_geometry(float window_width, Vec2 logo_picture, std::array<float, 3> tab_label_widths) {
    HeaderGeometry g;
    g.bar = {0, 0, window_width, header_height};
    g.inner = shrink(g.bar, 16, 8);
    Vec2 logo = logo_size(logo_picture);
    float centre_y = g.inner.y + g.inner.h * 0.5f;
    g.logo = {g.inner.x, centre_y - logo.y * 0.5f, logo.x, logo.y};
    // Each tab is at least tab_button_min_width wide and centred on the bar's middle. status_left
    // ends up one gap past the last tab.
    float x = g.logo.right() + logo_tab_gap;
    for (std::size_t i = 0; i < g.tabs.size(); ++i) {
        float w = std::max(tab_button_min_width, tab_label_widths[i]);
        g.tabs[i] = {x, centre_y - tab_button_height * 0.5f, w, tab_button_height};
        x += w + tab_button_gap;
    }
    g.status_left = x;
    return g;
}

FooterFit footer_fit(float row_width, float disclaimer_width, float version_width, float gap) {
    // The version keeps its full width and the disclaimer gets the rest, marked as cut when it
    // overflows. For example, row 800, version 100 and gap 20 give room 680.
    float room = std::max(0.0f, row_width - version_width - gap);
    if (disclaimer_width <= room)
        return {disclaimer_width, false};
    return {room, true};
}

UvRect cover_crop(Vec2 area, Vec2 picture) {
    float r = area.x / std::max(area.y, 1.0f);
    float g = picture.x / std::max(picture.y, 1.0f);
    // When the area is narrower than the picture, a slice of width f = r/g is kept, placed 62% of
    // the way across the spare width: r 1 and g 2 give u from 0.31 to 0.81. When the area is
    // wider, the height is cropped around the middle.
    if (r <= g) {
        float f = r / g;
        float u0 = (1 - f) * 0.62f;
        return {u0, 0, u0 + f, 1};
    }
    float f = g / r;
    float v0 = (1 - f) * 0.5f;
    return {0, v0, 1, v0 + f};
}

Vec2 central_inset(core::Tab tab) {
    return tab == core::Tab::Settings ? Vec2{26, 20} : Vec2{22, 18};
}

PlayColumns play_columns(float content_width) {
    // The news column never drops below play_news_min, so the row can be wider than content_width.
    return {play_account_column, play_column_gap,
            std::max(content_width - play_account_column - play_column_gap, play_news_min)};
}

float account_content_width(float column_width) {
    return std::max(column_width - 36, 200.0f);
}

NewsCardGeometry news_card_geometry(float column_width, float column_height) {
    NewsCardGeometry g;
    g.space_above = std::max(0.0f, column_height - news_card_max_height);
    g.content_width = std::max(column_width - 34, 200.0f);
    g.content_height = std::max(std::min(column_height, news_card_max_height) - 26, 120.0f);
    return g;
}

float settings_card_width(float available) {
    return std::min(available, settings_card_max_width);
}
float settings_content_width(float card_width) {
    return std::max(card_width - 42, 320.0f);
}
float settings_divider_width(float card_width) {
    return std::max(card_width - 46, 300.0f);
}
float credits_content_width(float available) {
    return std::max(available - 46, 320.0f);
}
float credits_divider_width(float available) {
    return std::max(available - 52, 300.0f);
}
float launcher_status_width(float available) {
    return std::max(available - 38, 320.0f);
}

DockGeometry dock_geometry(Rect dock) {
    DockGeometry g;
    g.dock = dock;
    g.inner = shrink(dock, Insets{22, 22, 14, 14});
    float needed = play_button_size.x + repair_button_size.x + 28;
    // needed is both buttons plus two 14-unit gaps. The status column takes the rest, but at least
    // 200.
    g.status_column_width = std::max(g.inner.w - needed, 200.0f);
    float centre_y = g.inner.y + g.inner.h * 0.5f;
    float x = g.inner.x + g.status_column_width + 14;
    g.repair_button = {x, centre_y - repair_button_size.y * 0.5f, repair_button_size.x, repair_button_size.y};
    x += repair_button_size.x + 14;
    g.play_button = {x, centre_y - play_button_size.y * 0.5f, play_button_size.x, play_button_size.y};
    return g;
}

BarFill bar_fill(Rect bar, float fraction) {
    float f = std::min(fraction, 1.0f);
    // The negated test also rejects NaN. u is cut to the same fraction, so the fill picture is
    // cropped, not stretched.
    if (!(f > 0.005f))
        return {};
    return {true, {bar.x, bar.y, bar.w * f, bar.h}, {0, 0, f, 1}};
}

float usable_content_scale(float reported) {
    return std::clamp(reported, 0.5f, 4.0f);
}

std::optional<Rescale> rescale_window(float current_scale, float reported, Vec2 window_pixels) {
    const float scale = usable_content_scale(reported);
    // For example, an 800-pixel width at scale 1 reported as 1.5 becomes 1200, and never goes
    // below the minimum size at the new scale.
    if (std::fabs(scale - current_scale) < 0.01f || current_scale <= 0)
        return std::nullopt;
    const float ratio = scale / current_scale;
    const Vec2 minimum{minimum_window_size.x * scale, minimum_window_size.y * scale};
    // Rounded to whole pixels, as the system sizes windows.
    return Rescale{scale,
                   {std::round(std::max(window_pixels.x * ratio, minimum.x)),
                    std::round(std::max(window_pixels.y * ratio, minimum.y))},
                   {std::round(minimum.x), std::round(minimum.y)}};
}

}  // namespace ui::layout
