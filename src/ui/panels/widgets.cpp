/*
 * Provides the drawing helpers shared by the panels. Sizes marked logical go through theme.px; the
 * rest are screen pixels. Frame draws a filled, bordered box behind content laid out inside it,
 * using a draw list splitter so that the background can be drawn after the content is measured.
 * button and state_border show hover and press only through border colour. The text helpers clip
 * with an ellipsis, wrap, or keep a set number of lines, and show the full text in a tooltip
 * whenever something was cut. Every helper that pushes ImGui style, font or wrap state pops it
 * before returning.
 */
#include "ui/panels/widgets.hpp"

#include <algorithm>

#include <imgui_internal.h>

#include "core/base/text.hpp"

namespace ui::panels {

namespace {

// Steps back over UTF-8 continuation bytes (10xxxxxx) so a cut never splits a character. For
// example, with "é" as C3 A9, n = 1 lands on A9 and moves back to 0. Values of 0 and s.size() are
// returned unchanged.
std::size_t utf8_boundary(std::string_view s, std::size_t n) {
    while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

// Returns 1 plus the continuation bytes that follow, which is the byte length of the first
// character.
std::size_t first_character_length(std::string_view s) {
    std::size_t n = 1;
    while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        ++n;
    return n;
}

}  // namespace

ImVec2 to_im(layout::Vec2 v) {
    return {v.x, v.y};
}

// Content goes to channel 1, so the background later drawn in channel 0 ends up beneath it. The
// cursor is moved in by the top and left margins, and the group measures the content.
Frame::Frame(const Theme& theme, const FrameLook& look, float outer_width, std::string_view name)
    : m_theme(theme), m_look(look), m_outer_width(theme.px(outer_width)), m_name(name) {
    m_start = ImGui::GetCursorScreenPos();
    m_draw_list = ImGui::GetWindowDrawList();
    m_splitter.Split(m_draw_list, 2);
    m_splitter.SetCurrentChannel(m_draw_list, 1);
    ImGui::SetCursorScreenPos(
        {m_start.x + theme.px(look.margin.left), m_start.y + theme.px(look.margin.top)});
    ImGui::BeginGroup();
}

// Closes the frame if end has not already done so.
Frame::~Frame() {
    end();
}

void Frame::end() {
    // m_open makes end run only once, whether it is called directly, by the destructor, or both.
    if (!m_open)
        return;
    m_open = false;
    ImGui::EndGroup();
    ImVec2 content_max = ImGui::GetItemRectMax();
    // The width is at least the requested outer width and grows for wider content. The height
    // always follows the content plus the top and bottom margins.
    float width = std::max(m_outer_width, content_max.x + m_theme.px(m_look.margin.right) - m_start.x);
    float height = content_max.y + m_theme.px(m_look.margin.bottom) - m_start.y;
    ImVec2 end{m_start.x + width, m_start.y + height};
    m_splitter.SetCurrentChannel(m_draw_list, 0);
    float rounding = m_theme.px(m_look.rounding);
    m_draw_list->AddRectFilled(m_start, end, theme::color(m_look.fill), rounding);
    if (m_look.border_width > 0) {
        // The border lies inside the frame's rectangle.
        float half = m_theme.px(m_look.border_width) * 0.5f;
        m_draw_list->AddRect({m_start.x + half, m_start.y + half}, {end.x - half, end.y - half},
                             theme::color(m_look.border), rounding, 0, m_theme.px(m_look.border_width));
    }
    // Merging puts channel 0 (the background) under channel 1 (the content).
    m_splitter.Merge(m_draw_list);
    ImGui::SetCursorScreenPos(m_start);
    // A Dummy covering the whole frame moves the layout past it and makes the frame the last item.
    ImGui::Dummy({width, height});
    if (!m_name.empty())
        m_theme.note(m_name, m_start, end);
}

// Pressed (gold) wins over hovered (bronze); otherwise the resting colour is returned.
Rgba border_for_state(Rgba resting, bool hovered, bool pressed) {
    if (pressed)
        return theme::palette::gold;
    return hovered ? theme::palette::bronze : resting;
}

// Reads the state of the last item, so it must be called right after the widget it outlines.
// Nothing is drawn while the item is idle.
void state_border(const Theme& theme, ImVec2 min, ImVec2 max, float rounding) {
    bool active = ImGui::IsItemActive();
    bool hovered = ImGui::IsItemHovered();
    if (!active && !hovered)
        return;
    Rgba border = active ? theme::palette::gold : theme::palette::bronze;
    float width = theme.px(1.0f);
    ImGui::GetWindowDrawList()->AddRect({min.x + width * 0.5f, min.y + width * 0.5f},
                                        {max.x - width * 0.5f, max.y - width * 0.5f}, theme::color(border),
                                        rounding, 0, width);
}

bool button(const Theme& theme, const char* id_label, ImVec2 logical_size, const ButtonLook& look,
            ImFont* font, bool enabled) {
    // Pushes four colours, two style variables and a font; the pops at the end match these counts.
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Button, theme::color_vec(look.fill));
    // A button's own fill stays; only its border tells hover and press.
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, theme::color_vec(look.fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, theme::color_vec(look.fill));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::color_vec(look.text));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, theme.px(look.rounding));
    if (!enabled)
        ImGui::BeginDisabled();
    // A size is a minimum: a longer label widens the button.
    ImVec2 label = ImGui::CalcTextSize(id_label, nullptr, true);
    ImVec2 padding = ImGui::GetStyle().FramePadding;
    // For example, a logical size of 160 x 36 at scale 1 and a 100 px label with 8 px padding give
    // max(160, 116) = 160 wide.
    ImVec2 size{std::max(theme.px(logical_size.x), label.x + padding.x * 2),
                std::max(theme.px(logical_size.y), label.y + padding.y * 2)};
    bool clicked = ImGui::Button(id_label, size);
    ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    float rounding = theme.px(look.rounding);
    float width = theme.px(look.border_width);
    // A disabled button never shows the hover or press border colours.
    bool active = enabled && ImGui::IsItemActive();
    bool hovered = enabled && ImGui::IsItemHovered();
    Rgba border = border_for_state(look.border, hovered, active);
    ImGui::GetWindowDrawList()->AddRect(
        {min.x + width * 0.5f, min.y + width * 0.5f}, {max.x - width * 0.5f, max.y - width * 0.5f},
        theme::color(border) & (enabled ? 0xFFFFFFFFu : 0x99FFFFFFu), rounding, 0, width);
    if (!enabled)
        ImGui::EndDisabled();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
    // A disabled button never reports a click.
    return clicked && enabled;
}

void text(ImFont* font, Rgba color, std::string_view s) {
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::color_vec(color));
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void text_wrapped(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float logical_width) {
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, theme::color_vec(color));
    float local_x = ImGui::GetCursorPosX();
    // The wrap position is window-local, so it is the cursor x plus the width.
    ImGui::PushTextWrapPos(local_x + theme.px(logical_width));
    ImGui::TextUnformatted(s.data(), s.data() + s.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Fits as much of s as possible before a trailing "…" within width. It backs off to a character
// boundary and drops trailing spaces; if nothing fits, only the ellipsis is returned.
std::string ellipsize(ImFont* font, std::string_view s, float width) {
    const char* ellipsis = "…";
    float ellipsis_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, ellipsis).x;
    float room = std::max(0.0f, width - ellipsis_width);
    const char* end = nullptr;
    // With room as the width limit, end points just past the last byte that fits.
    font->CalcTextSizeA(font->FontSize, room, 0, s.data(), s.data() + s.size(), &end);
    std::size_t n = utf8_boundary(s, static_cast<std::size_t>(end - s.data()));
    // Do not leave a blank before the ellipsis.
    while (n > 0 && s[n - 1] == ' ')
        --n;
    return std::string(s.substr(0, n)) + ellipsis;
}

bool text_clipped(ImFont* font, Rgba color, std::string_view s, float width) {
    float full = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
    // Returns false and draws the text unchanged when it fits; returns true when it had to be
    // ellipsized.
    if (full <= width) {
        text(font, color, s);
        return false;
    }
    text(font, color, ellipsize(font, s, width));
    return true;
}

// Shows s in a wrapping tooltip while the last item is hovered, keeping only the first 800 scalars
// and adding "…" when more were cut.
void wrapped_tooltip(const Theme& theme, std::string_view s) {
    if (!ImGui::IsItemHovered())
        return;
    // A tooltip that outgrows the window helps nobody; the log has the rest.
    constexpr std::size_t longest = 800;
    // The text is decoded first so the cut counts characters and not bytes.
    const std::string all = core::decode_utf8_lossy(s);
    std::string shown(core::first_scalars(all, longest));
    if (shown.size() < all.size())
        shown += "…";
    // The tooltip's window would otherwise become the last item, and callers
    // still name and measure the text they drew.
    const ImGuiLastItemData last = ImGui::GetCurrentContext()->LastItemData;
    // The style's windows have no padding; a tooltip without any sat its text on its border.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {theme.px(8), theme.px(5)});
    ImGui::BeginTooltip();
    ImGui::PopStyleVar();
    ImGui::PushTextWrapPos(theme.px(420));
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    // Restores the item recorded before the tooltip, so callers' later note and measurement calls
    // still see their own text.
    ImGui::GetCurrentContext()->LastItemData = last;
}

bool one_line(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float width) {
    // White space is collapsed so that line breaks in the input cannot make the row taller.
    const std::string line = core::collapse_white_space(s);
    bool cut = text_clipped(font, color, line, width);
    if (cut)
        wrapped_tooltip(theme, line);
    return cut;
}

// Greedily wraps s into at most max_lines lines. The last allowed line takes all the remaining
// text, ellipsized if it is too wide, and every line is trimmed. For example, with max_lines 2 the
// first line breaks at a word and the second holds the rest.
std::string first_wrapped_lines(ImFont* font, std::string_view s, float width, int max_lines) {
    const std::string all = core::collapse_white_space(s);
    std::string_view rest = all;
    std::string out;
    for (int line = 1; !rest.empty(); ++line) {
        if (line > 1)
            out += '\n';
        if (line == max_lines) {
            float full =
                font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, rest.data(), rest.data() + rest.size()).x;
            out += full <= width ? std::string(rest) : ellipsize(font, rest, width);
            break;
        }
        // A scale of 1 uses the font at its own size, matching width in pixels.
        const char* wrap = font->CalcWordWrapPositionA(1.0f, rest.data(), rest.data() + rest.size(), width);
        std::size_t n = utf8_boundary(rest, static_cast<std::size_t>(wrap - rest.data()));
        if (n == 0)  // not even one character fits: take one anyway
            n = first_character_length(rest);
        out.append(core::trim(rest.substr(0, n)));
        rest = core::trim(rest.substr(n));
    }
    return out;
}

void bounded_text(const Theme& theme, ImFont* font, Rgba color, std::string_view s, float logical_width,
                  int max_lines) {
    const std::string all = core::collapse_white_space(s);
    // The width is converted to pixels here because first_wrapped_lines takes pixels.
    const std::string shown = first_wrapped_lines(font, all, theme.px(logical_width), max_lines);
    text(font, color, shown);
    // The tooltip with the full text appears only when the shown lines differ from it, meaning
    // something was cut.
    if (shown != all)
        wrapped_tooltip(theme, all);
}

void same_line_at(float screen_x) {
    ImGui::SameLine();
    ImGui::SetCursorScreenPos({screen_x, ImGui::GetCursorScreenPos().y});
}

// The cursor already stands one item spacing below the last item: replace that
// spacing by the wanted one.
void space(const Theme& theme, float logical) {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + theme.px(logical));
}

void image(ImDrawList* draw_list, const ImageHandle& image, ImVec2 min, ImVec2 max, Rgba tint,
           layout::UvRect uv) {
    // An image with no texture draws nothing, and no placeholder is shown.
    if (!image.texture)
        return;
    draw_list->AddImage(reinterpret_cast<ImTextureID>(image.texture), min, max, {uv.u0, uv.v0},
                        {uv.u1, uv.v1}, theme::color(tint));
}

void divider(const Theme& theme, const ImageHandle& img, float logical_width) {
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // The divider is always 6 logical pixels tall; the Dummy reserves that space before the image
    // is drawn over it.
    ImVec2 size = theme.px(logical_width, 6);
    ImGui::Dummy(size);
    image(ImGui::GetWindowDrawList(), img, pos, {pos.x + size.x, pos.y + size.y},
          theme::palette::divider_tint);
}

}  // namespace ui::panels
