/*
 * Draws the header's server status block and the news panel. The status block is laid out right to
 * left: the refresh button sits against the area's right edge, and the orb and status text go to
 * its left, cut to the room that remains. The news panel keeps its heading fixed and scrolls only
 * a child window of framed news items. The panel stores the last news_generation it showed in
 * ImGui state storage and resets the scroll when that value changes.
 */
#include <algorithm>

#include <imgui_internal.h>

#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::panels {

namespace {
using namespace theme::palette;
}

void draw_server_status_block(LauncherApp& app, const Theme& theme, layout::Rect area) {
    float centre_y = area.y + area.h * 0.5f;
    // The refresh button at the right edge.
    const char* label = refresh_button_label(app.refresh_busy);
    ImFont* font = theme.fonts.regular(12);
    float label_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label).x;
    // At least 108 logical pixels, wider when the label needs it.
    float button_width = std::max(theme.px(108), label_width + ImGui::GetStyle().FramePadding.x * 2);
    float button_height = theme.px(30);
    float button_x = area.right() - button_width;
    ImGui::SetCursorScreenPos({button_x, centre_y - button_height * 0.5f});
    ButtonLook look{theme::rgba(26, 21, 16, 220), umber, 1.0f, text_main, 4};
    // With "###refresh" the ID stays fixed while the label changes with refresh_busy.
    std::string id = std::string(label) + "###refresh";
    // The width goes back to logical units because button scales its size again.
    if (button(theme, id.c_str(), {button_width / theme.scale, 30}, look, font,
               refresh_button_enabled(app.refresh_busy, app.self_update_busy)))
        app.check_updates();
    theme.note("header.check_updates");

    // The indicator to its left: orb, 6 of space, status text, cut when the
    // header is too narrow for all of it.
    std::string status = server_status_text(app.server_status, app.refresh_busy);
    float orb = theme.px(14);
    float gap = theme.px(6);
    // The text gets whatever lies between the area's left edge and the orb, keeping an 8 pixel gap
    // before the button; it is never negative.
    float room = std::max(0.0f, button_x - theme.px(8) - area.x - orb - gap);
    float text_width = std::min(font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, status.c_str()).x, room);
    // The indicator ends 8 pixels before the button. For example, button_x 900 and text 150 wide
    // at scale 1 give x = 900 - 8 - 150 - 6 - 14 = 722.
    float x = button_x - theme.px(8) - text_width - gap - orb;
    auto& images = app.images;
    constexpr ImageId orbs[] = {ImageId::orb_green, ImageId::orb_amber, ImageId::orb_red};
    // status_orb is cast to an index into green, amber, red in that order.
    image(ImGui::GetWindowDrawList(), images[orbs[static_cast<int>(status_orb(app.server_status))]],
          {x, centre_y - orb * 0.5f}, {x + orb, centre_y + orb * 0.5f});
    theme.note("header.orb", {x, centre_y - orb * 0.5f}, {x + orb, centre_y + orb * 0.5f});
    ImGui::SetCursorScreenPos({x + orb + gap, centre_y - font->FontSize * 0.5f});
    one_line(theme, font, text_main, status, room);
    theme.note("header.status_text");
    theme.note_text("header.status_text", status);
    theme.note_text("header.check_updates", label);
}

// Draws the news heading and divider, then a scrolling list of framed items, or a hint when there
// is no news.
void draw_news_panel(LauncherApp& app, const Theme& theme, float w, float h) {
    text(theme.fonts.cinzel(13.5f), gold, "NEWS & CHANGELOG");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], w);
    space(theme, 6);
    // Only the list scrolls; the heading and the divider stay in place.
    float list_width = std::max(w - 8, 180.0f);
    // 32 logical pixels are kept back for the heading, with a minimum of 80.
    float area_height = std::max(h - 32, 80.0f);
    // A list replaced by a different one starts at its top: a scroll position
    // kept from a longer list would show an empty card until the next frame.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // The key comes from the ID stack, so it belongs to this window. An absent key reads as -1,
    // which sends the first draw through the reset as well.
    const ImGuiID shown_key = ImGui::GetID("##news_generation");
    const int generation = static_cast<int>(app.news_generation);
    if (storage->GetInt(shown_key, -1) != generation) {
        // Negative x leaves the horizontal scroll alone; y 0 goes to the top.
        ImGui::SetNextWindowScroll({-1.0f, 0.0f});
        storage->SetInt(shown_key, generation);
    }
    ImGui::BeginChild("##news", theme.px(w, area_height), false, ImGuiWindowFlags_NoBackground);
    theme.note("news.scroll", ImGui::GetWindowPos(),
               {ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                ImGui::GetWindowPos().y + ImGui::GetWindowSize().y});
    if (app.news.empty()) {
        text_wrapped(theme, theme.fonts.regular(12), text_muted,
                     "Connect to load the latest announcements and patch notes.", list_width);
    } else {
        float content = std::max(w - 30, 160.0f);
        FrameLook item{1.0f, border_dark, theme::rgba(21, 16, 13, 218), {10, 10, 7, 7}, 4};
        for (std::size_t i = 0; i < app.news.size(); ++i) {
            const auto& news = app.news[i];
            // Each item gets its own ID scope by index, so items with the same text do not clash.
            ImGui::PushID(static_cast<int>(i));
            {
                // The frame is closed by its destructor at the end of this block, before PopID.
                // The outer width adds the 10 + 10 side margins to the content.
                Frame frame(theme, item, content + 20,
                            i == 0 ? std::string_view("news_list.first_item") : std::string_view());
                float start_x = ImGui::GetCursorPosX();
                text_wrapped(theme, theme.fonts.regular(10.5f), amber, news_category_text(news.category),
                             content);
                if (std::string date = news_date_text(news.date); !date.empty()) {
                    ImGui::SameLine();
                    // The date wraps inside the frame when the category is long.
                    float left = content - (ImGui::GetCursorPosX() - start_x) / theme.scale;
                    // When fewer than 40 logical pixels remain after the category, the date moves
                    // to its own line at full width.
                    if (left < 40) {
                        ImGui::NewLine();
                        left = content;
                    }
                    text_wrapped(theme, theme.fonts.regular(10.5f), text_muted, date, left);
                }
                text_wrapped(theme, theme.fonts.regular(13), text_main, news.title, content);
                text_wrapped(theme, theme.fonts.regular(11.5f), text_muted, news.body, content);
            }
            ImGui::PopID();
            space(theme, 6);
        }
    }
    ImGui::EndChild();
}

}  // namespace ui::panels
