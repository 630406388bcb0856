#pragma once

// The few drawing pieces every panel shares: framed cards, buttons with their
// own fill and border, sized and coloured text, textures and the divider.
// Sizes are logical pixels; the theme scales them.
#include <optional>
#include <string_view>

#include <imgui.h>

#include "ui/images.hpp"
#include "ui/layout/geometry.hpp"
#include "ui/theme/theme.hpp"

namespace ui::panels {

using theme::Rgba;
using theme::Theme;

struct FrameLook {
    float border_width = 1.0f;
    Rgba border;
    Rgba fill;
    layout::Insets margin;
    float rounding = 0;
};

namespace looks {
inline constexpr FrameLook settings_card{
    1.2f, theme::palette::umber, theme::palette::card_fill, {20, 20, 20, 20}, 6};
inline constexpr FrameLook credits_first{
    1.5f, theme::palette::bronze, theme::palette::card_fill, {22, 22, 22, 22}, 6};
inline constexpr FrameLook credits_second{
    1.2f, theme::palette::umber, theme::palette::card_fill, {18, 18, 18, 18}, 6};
inline constexpr FrameLook account_card{
    1.5f, theme::palette::umber, theme::palette::card_fill, {18, 18, 18, 18}, 6};
inline constexpr FrameLook news_card{
    1.2f, theme::palette::umber, theme::rgba(13, 10, 8, 214), {16, 16, 12, 12}, 6};
inline constexpr FrameLook update_banner{
    1.0f, theme::palette::bronze, theme::rgba(44, 31, 15, 236), {12, 12, 7, 7}, 5};
inline constexpr FrameLook status_error_banner{
    1.0f, theme::palette::error_red, theme::rgba(50, 18, 17, 234), {12, 12, 7, 7}, 5};
inline constexpr FrameLook folder_notice_banner{
    1.0f, theme::palette::bronze, theme::rgba(36, 27, 16, 236), {12, 12, 9, 9}, 5};
inline constexpr FrameLook self_update_error_banner{
    1.0f, theme::palette::error_red, theme::rgba(50, 22, 17, 236), {12, 12, 7, 7}, 5};
}  // namespace looks

// A frame drawn behind content whose height is known only after it is laid
// out: the content goes on a channel above, the frame is added when it ends.
// `outer_width` is the frame's width (content width plus both margins);
// content wider than that widens the frame.
class Frame {
  public:
    Frame(const Theme& theme, const FrameLook& look, float outer_width, std::string_view name = {});
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    void end();

  private:
    const Theme& m_theme;
    FrameLook m_look;
    float m_outer_width;
    std::string_view m_name;
    ImVec2 m_start;
    ImDrawList* m_draw_list;
    ImDrawListSplitter m_splitter;
    bool m_open = true;
};

struct ButtonLook {
    Rgba fill;
    Rgba border;
    float border_width = 1.0f;
    Rgba text = theme::palette::text_main;
    float rounding = 4;
};

// A button with its own fill, border and label font. The toolkit hashes the
// whole `id_label`, "##" suffix included: a button whose label changes keeps
// its identity only with "###id", which hashes just what follows.
bool button(const Theme& theme, const char* id_label, ImVec2 logical_size, const ButtonLook& look,
            ImFont* font, bool enabled = true);

// The border of a widget: bronze under the pointer, gold while pressed.
Rgba border_for_state(Rgba resting, bool hovered, bool pressed);
// Hover and press borders of the style for the last item (stock widgets).
void state_border(const Theme& theme, ImVec2 min, ImVec2 max, float rounding);

void text(ImFont* font, Rgba color, std::string_view s);
// Text wrapped at `logical_width` from the cursor.
void text_wrapped(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float logical_width);
// One line cut with "…" when wider than `width` (physical); true when cut.
bool text_clipped(ImFont* font, Rgba color, std::string_view s, float width);
// The longest prefix (at a UTF-8 boundary) that fits in `width` with "…" after it.
std::string ellipsize(ImFont* font, std::string_view s, float width);
// Outside text on one line: white space collapsed, cut with "…" to `width`
// (physical), the whole text in a wrapped tooltip when cut. True when cut.
bool one_line(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float width);
// Outside text wrapped at `logical_width` to at most `max_lines` lines, the
// last cut with "…" and the whole text in a wrapped tooltip when it is longer.
void bounded_text(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float logical_width,
                  int max_lines);
// The first `max_lines` wrapped lines of `s` (white space collapsed), joined by
// line breaks, the last cut with "…" when text remains; `width` is physical.
std::string first_wrapped_lines(ImFont* font, std::string_view s, float width, int max_lines);
// A tooltip for the last item, wrapped at a readable width.
void wrapped_tooltip(const Theme& theme, std::string_view s);

// Continues the current line at screen position x (SameLine's offsets are
// relative to the enclosing group, which the frames use).
void same_line_at(float screen_x);

// "N of space" between the last item and the next one.
void space(const Theme& theme, float logical);

void image(ImDrawList* draw_list, const ImageHandle& image, ImVec2 min, ImVec2 max,
           Rgba tint = theme::rgb(255, 255, 255), layout::UvRect uv = {});
// The ornamental rule under card headings, as a layout item.
void divider(const Theme& theme, const ImageHandle& image, float logical_width);

ImVec2 to_im(layout::Vec2 v);

}  // namespace ui::panels
