/*
 * Draws the launcher's bottom dock and the banners shown above the content. draw_bottom_dock works
 * out the dock's geometry in logical units and places each part in screen pixels through theme.px.
 * The parts are the status column (status line, progress bar, optional result line), the
 * Repair/Cancel button and the play button. Game file state is computed once per draw and passed
 * to both the status text and the play button. Every drawn piece is registered with theme.note and
 * note_text under a dotted name. Three of the banners share banner_row, which draws a line of text
 * and then an optional button right after it.
 */
#include <algorithm>
#include <cmath>

#include "core/base/text.hpp"
#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::panels {

namespace {

using namespace theme::palette;

// Alpha of the pale label colour used while the play button is disabled.
constexpr int play_label_disabled_alpha = 130;

// Draws the play button as an invisible hit area covering min..max. A picture tinted by state goes
// under it, then a centred label with a drop shadow. The app's play action starts only for a click
// while play_button_state reports the button enabled.
void draw_play_button(LauncherApp& app, const Theme& theme, const GameFilesState& files, ImVec2 min,
                      ImVec2 max) {
    PlayButtonState state = play_button_state(app, files);
    ImGui::SetCursorScreenPos(min);
    ImGui::PushID("play");
    // Clicks count only while enabled; a disabled button is still an item so
    // the dock's layout does not change with the state.
    bool clicked = ImGui::InvisibleButton("##play", {max.x - min.x, max.y - min.y});
    bool hovered = ImGui::IsItemHovered();
    bool pressed = ImGui::IsItemActive();
    theme.note("dock.play");
    theme.note_text("dock.play", state.label);
    ImGui::PopID();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The hover picture is chosen only when the button is enabled, so a disabled button never
    // reacts to the pointer.
    const auto& picture = app.images[state.enabled && hovered ? ImageId::play_hover : ImageId::play_normal];
    Rgba tint = theme::rgb(255, 255, 255);
    // Disabled gives a dark translucent tint and pressed gives a warm tint; otherwise white leaves
    // the picture unchanged.
    if (!state.enabled)
        tint = theme::rgba(89, 82, 75, 190);
    else if (pressed)
        tint = theme::rgb(215, 195, 180);
    image(dl, picture, min, max, tint);

    ImFont* font = theme.fonts.cinzel(state.font_size);
    const char* label = state.label.data();
    const char* label_end = label + state.label.size();
    ImVec2 size = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label, label_end);
    // The label is centred and floored to whole pixels. For example, min.x 100, max.x 300 and a
    // label 81 wide give floor((400 - 81) / 2) = 159.
    ImVec2 at{std::floor((min.x + max.x - size.x) * 0.5f), std::floor((min.y + max.y - size.y) * 0.5f)};
    // The shadow is drawn first, 1.5 and 2 logical pixels down and right, so the real label lands
    // on top of it.
    dl->AddText(font, font->FontSize, {at.x + theme.px(1.5f), at.y + theme.px(2)},
                theme::color(theme::rgba(0, 0, 0, 210)), label, label_end);
    // Disabled, the label recedes: at full strength the pale colour read brighter than gold.
    dl->AddText(font, font->FontSize, at,
                theme::color(state.enabled ? gold : theme::rgba(198, 184, 162, play_label_disabled_alpha)),
                label, label_end);
    if (clicked && state.enabled)
        app.start_play();
}

}  // namespace

// Lays out the whole dock from its rectangle in screen pixels.
void draw_bottom_dock(LauncherApp& app, const Theme& theme, layout::Rect dock_px) {
    // Divides by the scale so that dock_geometry works in logical units; each rectangle it returns
    // is turned back into pixels with theme.px.
    layout::Rect dock{dock_px.x / theme.scale, dock_px.y / theme.scale, dock_px.w / theme.scale,
                      dock_px.h / theme.scale};
    layout::DockGeometry g = layout::dock_geometry(dock);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 dock_min{dock_px.x, dock_px.y}, dock_max{dock_px.right(), dock_px.bottom()};
    image(dl, app.images[ImageId::bottom_dock], dock_min, dock_max);
    // A thin umber line along the dock's top edge.
    dl->AddLine(dock_min, {dock_max.x, dock_min.y}, theme::color(umber), theme.px(1.5f));

    // Status column: status line, bar, optional result line, centred as a block.
    const GameFilesState files = game_files_state(app);
    DockStatus status = dock_status(app, files);
    ImFont* line_font = theme.fonts.regular(12.5f);
    ImFont* result_font = theme.fonts.regular(11);
    float gap = ImGui::GetStyle().ItemSpacing.y;
    float column_w = theme.px(g.status_column_width);
    // Height of the block to centre. For example, a 12.5 px line font, a gap of 4 and a 10 px bar
    // give 26.5; an 11 px result line adds 4 + 11 to make 41.5.
    float block_h = line_font->FontSize + gap + theme.px(layout::bar_height);
    if (app.play_status)
        block_h += gap + result_font->FontSize;
    float x = theme.px(g.inner.x);
    // Places the top of the block so that it sits vertically centred in the dock's inner
    // rectangle.
    float y = theme.px(g.inner.y) + (theme.px(g.inner.h) - block_h) * 0.5f;
    ImGui::SetCursorScreenPos({x, y});
    one_line(theme, line_font, text_main, status.line, column_w);
    theme.note("dock.status_line");
    theme.note_text("dock.status_line", status.line);
    // The bar starts wherever one_line left the cursor, one item spacing under the status line.
    ImVec2 bar_min{x, ImGui::GetCursorScreenPos().y};
    ImGui::SetCursorScreenPos(bar_min);
    layout::Rect bar{bar_min.x, bar_min.y, column_w, theme.px(layout::bar_height)};
    // The Dummy reserves the bar's space and makes it the last item, so the tooltip below reacts
    // to hovering the bar.
    ImGui::Dummy({bar.w, bar.h});
    theme.note("dock.bar");
    // A tooltip appears only when progress_tooltip_text returns a value, and wrapped_tooltip shows
    // it only while the bar is hovered.
    if (auto tooltip = progress_tooltip_text(snapshot(*app.sync_progress))) {
        wrapped_tooltip(theme, *tooltip);
        theme.note_text("dock.bar_tooltip", *tooltip);
    }
    image(dl, app.images[ImageId::bar_frame], bar_min, {bar.right(), bar.bottom()});
    // bar_fill works out the filled part from status.fraction; when fill.visible is false nothing
    // is drawn over the frame.
    layout::BarFill fill = layout::bar_fill(bar, status.fraction);
    if (fill.visible)
        image(dl, app.images[ImageId::bar_fill], {fill.rect.x, fill.rect.y},
              {fill.rect.right(), fill.rect.bottom()}, theme::rgb(255, 255, 255), fill.uv);
    if (app.play_status) {
        // Goes back to the column's left edge, keeping the vertical position left under the bar.
        ImGui::SetCursorScreenPos({x, ImGui::GetCursorScreenPos().y});
        if (app.play_status_detail) {
            // The whole line and why, cut or not: the reason is what the operator needs.
            text_clipped(result_font, text_muted, core::collapse_white_space(*app.play_status), column_w);
            wrapped_tooltip(theme, *app.play_status + "\n\n" + *app.play_status_detail);
        } else {
            one_line(theme, result_font, text_muted, *app.play_status, column_w);
        }
        theme.note("dock.result_line");
        theme.note_text("dock.result_line", *app.play_status);
    }

    // Cancel / Repair Files.
    RepairButtonState repair = repair_button_state(app.sync_busy, app.self_update_busy);
    ImGui::SetCursorScreenPos({theme.px(g.repair_button.x), theme.px(g.repair_button.y)});
    ButtonLook look = repair.cancel ? ButtonLook{theme::rgb(76, 28, 24), error_red, 1.0f, text_main, 4}
                                    : ButtonLook{theme::rgba(27, 22, 16, 230), umber, 1.0f, text_main, 4};
    // With "###repair" the widget ID ignores the visible label, so switching between Repair and
    // Cancel keeps the same ImGui item.
    std::string id = std::string(repair.label) + "###repair";
    if (button(theme, id.c_str(), {g.repair_button.w, g.repair_button.h}, look, theme.fonts.regular(12.5f),
               repair.enabled)) {
        if (repair.cancel)
            app.cancel_sync();
        else
            app.start_sync(false);
    }
    theme.note("dock.repair");
    theme.note_text("dock.repair", repair.label);

    // Drawn last, inside the dock's play rectangle converted to screen pixels.
    draw_play_button(app, theme, files, {theme.px(g.play_button.x), theme.px(g.play_button.y)},
                     {theme.px(g.play_button.right()), theme.px(g.play_button.bottom())});
}

namespace {

// One banner row: the text (cut with a tooltip when the row is too narrow),
// then the optional button right after it.
bool banner_row(const Theme& theme, ImFont* font, Rgba color, const std::string& message, float width,
                const char* button_label, const ButtonLook* look) {
    // Lays out one banner row. It returns true only when a button is shown and clicked this frame.
    float row_start = ImGui::GetCursorScreenPos().x;
    float button_width = 0;
    if (button_label) {
        ImVec2 label = ImGui::CalcTextSize(button_label, nullptr, true);
        // The button's width is its visible label plus frame padding on both sides plus the
        // spacing before it.
        button_width = label.x + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetStyle().ItemSpacing.x;
    }
    // The text gets what the button leaves, but never less than 60 logical pixels. For example,
    // width 300 at scale 1 with a 120 px button leaves 180.
    float room = std::max(theme.px(width) - button_width, theme.px(60));
    float row_height = ImGui::GetFrameHeight();
    float y = ImGui::GetCursorScreenPos().y;
    // Lowers the text so that it is vertically centred in a row one frame height tall.
    ImGui::SetCursorScreenPos({row_start, y + (row_height - font->FontSize) * 0.5f});
    one_line(theme, font, color, message, room);
    // Records where the text actually ended, which may be short of room, so that the button
    // follows the text directly.
    float text_end = ImGui::GetItemRectMax().x;
    ImGui::SetCursorScreenPos({row_start, y});
    // Reserves the full row so the layout moves below it whether or not a button follows.
    ImGui::Dummy({theme.px(width), row_height});
    if (!button_label)
        return false;
    ImGui::SetCursorScreenPos({text_end + ImGui::GetStyle().ItemSpacing.x, y});
    // A given look uses the themed button; without one, a plain ImGui button gets the hover/press
    // border.
    if (look)
        return button(theme, button_label, {0, 0}, *look, ImGui::GetFont());
    bool clicked = ImGui::Button(button_label);
    state_border(theme, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetStyle().FrameRounding);
    return clicked;
}

}  // namespace

// Shows a button only when remote_sha256 has a value, and a click starts the self-update with that
// hash.
void draw_update_banner(LauncherApp& app, const Theme& theme, const std::optional<std::string>& remote_sha256,
                        float width) {
    ButtonLook look{amber, border_dark, 1.0f, theme::rgb(12, 10, 9), 4};
    bool clicked =
        banner_row(theme, theme.fonts.regular(12.5f), gold, "A newer launcher version is available online.",
                   width, remote_sha256 ? "Update & Restart##update" : nullptr, &look);
    // Only registered when the button was actually drawn.
    if (remote_sha256)
        theme.note("banner.update_button");
    if (clicked)
        app.start_self_update(std::optional<std::string>(*remote_sha256));
}

// The Retry button appears only with a hash; it passes no look, so it takes ImGui's default style
// with a state border.
void draw_self_update_error_banner(LauncherApp& app, const Theme& theme, const std::string& error,
                                   const std::optional<std::string>& remote_sha256, float width) {
    bool clicked =
        banner_row(theme, theme.fonts.regular(12), theme::rgb(252, 198, 190), self_update_error_text(error),
                   width, remote_sha256 ? "Retry Update##retry" : nullptr, nullptr);
    if (clicked)
        app.start_self_update(std::optional<std::string>(*remote_sha256));
}

// Dereferences app.folder_notice, so it expects that value to be set. The notice wraps inside
// width, and OK closes it.
void draw_folder_notice_banner(LauncherApp& app, const Theme& theme, float width) {
    text_wrapped(theme, theme.fonts.regular(12.5f), text_main, *app.folder_notice, width);
    theme.note_text("banner.folder_notice", *app.folder_notice);
    space(theme, 7);
    ButtonLook look{amber, border_dark, 1.0f, theme::rgb(12, 10, 9), 4};
    // 64 logical pixels is a minimum width; a taller font still grows the height.
    if (button(theme, "OK##folder_notice", {64, 0}, look, ImGui::GetFont()))
        app.close_folder_notice();
    theme.note("banner.folder_notice_button");
}

// A text-only row with no button; a missing status_error is passed on as an empty string.
void draw_status_error_banner(LauncherApp& app, const Theme& theme, float width) {
    banner_row(
        theme, theme.fonts.regular(12), theme::rgb(252, 194, 190),
        status_error_banner_text(app.config.server_url, app.status_error.value_or(""), app.status_failure),
        width, nullptr, nullptr);
}

}  // namespace ui::panels
