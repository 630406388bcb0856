/*
 * Draws the settings card and the display tweaks card. Every control writes straight into app
 * state: game_dir_input, app.config fields and app.display_tweaks. The Save button calls
 * app.save_settings and then shows app.settings_message beside itself. Drop-down lists go through
 * combo, which draws the closed text itself and returns whether the list is open, and
 * choice_entry, which outlines the current choice. Every control and list entry is registered with
 * theme.note under a "settings." name.
 */
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::panels {

namespace {

using namespace theme::palette;

// Pairs a checkbox label with a pointer to a DisplayTweaks bool, so one loop can bind the checkbox
// and derive its note key through tweak_key.
struct TweakBox {
    const char* label;
    bool core::DisplayTweaks::*member;
};
// The drawing loop reads exactly three entries from each of these arrays.
constexpr TweakBox left_tweaks[] = {
    {"Show 1 decimal on percentages", &core::DisplayTweaks::percent_one_decimal},
    {"Show playtime display", &core::DisplayTweaks::playtime},
    {"Show map exits clearly", &core::DisplayTweaks::map_exits},
};
constexpr TweakBox right_tweaks[] = {
    {"Show item bonus summary", &core::DisplayTweaks::item_bonuses},
    {"Hide cloak on costume", &core::DisplayTweaks::costume_without_cloak},
    {"Show costume veil", &core::DisplayTweaks::costume_veil},
};

// The hover/press border is drawn around the square box only, one frame height on each side, not
// around the label.
void checkbox_with_border(const Theme& theme, const char* label, bool* value) {
    ImGui::Checkbox(label, value);
    ImVec2 min = ImGui::GetItemRectMin();
    float box = ImGui::GetFrameHeight();
    state_border(theme, min, {min.x + box, min.y + box}, ImGui::GetStyle().FrameRounding);
}

// Starts a drop-down list and returns true while it is open; only then must the caller add entries
// and call ImGui::EndCombo.
bool combo(const Theme& theme, const char* id, const std::string& closed_text, float width,
           std::string_view probe) {
    ImGui::SetNextItemWidth(theme.px(width));
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    // Once open, the list's window is the last item: the box is measured first.
    ImVec2 min = ImGui::GetCursorScreenPos();
    ImVec2 max{min.x + theme.px(width), min.y + ImGui::GetFrameHeight()};
    // The list is tall enough for every choice; the closed text is drawn here
    // because the toolkit would hide a hand-edited value after a "##".
    // The list's window has the style's zero padding, which cut the highlight
    // of its first and last entries (they reach half a spacing beyond the
    // entry); half the spacing and the selection outline's width fit them in.
    const float list_padding = std::ceil(ImGui::GetStyle().ItemSpacing.y * 0.5f + theme.px(2.0f));
    // The padding is pushed only around BeginCombo, which creates the list's window, and popped at
    // once so nothing else sees it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {ImGui::GetStyle().WindowPadding.x, list_padding});
    // The preview is empty; the closed text is drawn by hand below.
    bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_HeightLarge);
    ImGui::PopStyleVar();
    if (open) {
        const ImVec2 at = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        // The list's name is the probe after its first dot, so "settings.language" gives
        // "list.language". Without a dot, find returns npos, npos + 1 wraps to 0, and the whole
        // probe is used.
        theme.note("list." + std::string(probe.substr(probe.find('.') + 1)), at,
                   {at.x + size.x, at.y + size.y});
    }
    ImVec2 padding = ImGui::GetStyle().FramePadding;
    // Clips the text so that it stops before the arrow square, which is one frame height wide, and
    // its padding.
    ImVec4 clip{min.x + padding.x, min.y, max.x - ImGui::GetFrameHeight() - padding.x, max.y};
    draw_list->AddText(ImGui::GetFont(), ImGui::GetFontSize(), {min.x + padding.x, min.y + padding.y},
                       theme::color(text_main), closed_text.data(), closed_text.data() + closed_text.size(),
                       0, &clip);
    theme.note(probe, min, max);
    theme.note_text(probe, closed_text);
    // The border is drawn only while closed, when the box itself is the last item.
    if (!open)
        state_border(theme, min, max, ImGui::GetStyle().FrameRounding);
    return open;
}

// One entry of an open list; the chosen one carries the selection outline.
bool choice_entry(const Theme& theme, const char* label, bool selected) {
    bool clicked = ImGui::Selectable(label, selected);
    if (selected) {
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            theme::color(gold), 0, 0, theme.px(1.0f));
        // Lets the list open scrolled to and focused on the current choice.
        ImGui::SetItemDefaultFocus();
    }
    return clicked;
}

}  // namespace

// Draws the game settings card: a heading, a divider and five rows with labels on the left and
// controls lined up in a second column.
void draw_settings_form(LauncherApp& app, const Theme& theme, float card_width) {
    float content = layout::settings_content_width(card_width);
    text(theme.fonts.cinzel(15), gold, "GAME SETTINGS");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], layout::settings_divider_width(card_width));
    space(theme, 12);

    // Two-column grid: labels, then the controls 22 to the right of the widest label.
    const char* labels[] = {"Game Folder:", "Language:", "Resolution:", "Display:", "Download Limit:"};
    float label_width = 0;
    for (const char* label : labels)
        label_width = std::max(label_width, ImGui::CalcTextSize(label).x);
    // In screen pixels, because CalcTextSize measures in the current font's pixels.
    float control_x = ImGui::GetCursorScreenPos().x + label_width + theme.px(22);
    // In logical units, with a minimum of 120. For example, content 400 and a 110 px widest label
    // at scale 1 give 400 - 110 - 22 = 268.
    float control_width = std::max(content - (label_width / theme.scale) - 22, 120.0f);
    // Each row after the first gets a 10 logical gap. The label is aligned to frame padding so it
    // shares a baseline with the control, and the cursor then jumps to control_x.
    auto row = [&](int index) {
        if (index > 0)
            space(theme, 10);
        ImGui::AlignTextToFramePadding();
        text(ImGui::GetFont(), text_main, labels[index]);
        same_line_at(control_x);
    };

    row(0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, theme::color_vec(bg_deep));
    // The folder field is capped at 420 logical pixels.
    ImGui::SetNextItemWidth(theme.px(std::min(420.0f, control_width)));
    ImGui::InputText("##game_dir", &app.game_dir_input);
    state_border(theme, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetStyle().FrameRounding);
    theme.note("settings.game_dir");
    ImGui::PopStyleColor();

    row(1);
    // Every combo shares this width, capped at 220.
    float combo_width = std::min(220.0f, control_width);
    if (combo(theme, "##language", language_label(app.config.language), combo_width, "settings.language")) {
        for (const auto& choice : language_choices) {
            if (choice_entry(theme, choice.label, app.config.language == choice.code))
                app.config.language = choice.code;
            theme.note(std::string("settings.language.") + choice.code);
        }
        ImGui::EndCombo();
    }

    row(2);
    if (combo(theme, "##resolution", app.config.resolution, combo_width, "settings.resolution")) {
        for (const char* choice : resolution_choices) {
            if (choice_entry(theme, choice, app.config.resolution == choice))
                app.config.resolution = choice;
            theme.note(std::string("settings.resolution.") + choice);
        }
        ImGui::EndCombo();
    }

    row(3);
    checkbox_with_border(theme, "Run in windowed mode", &app.config.windowed);
    theme.note("settings.windowed");

    row(4);
    // A reference, so a chosen entry writes straight into the config.
    std::uint32_t& limit = app.config.download_limit_kib_per_sec;
    if (combo(theme, "##download_limit", download_limit_label(limit), combo_width,
              "settings.download_limit")) {
        for (std::uint32_t choice : download_limit_choices) {
            if (choice_entry(theme, download_limit_label(choice).c_str(), limit == choice))
                limit = choice;
            theme.note("settings.download_limit." + std::to_string(choice));
        }
        ImGui::EndCombo();
    }
}

// Draws the display tweaks card: two columns of three checkboxes each, a Save button and an
// optional message.
void draw_display_tweaks_card(LauncherApp& app, const Theme& theme, float card_width) {
    float content = layout::settings_content_width(card_width);
    text(theme.fonts.cinzel(14.5f), gold, "DISPLAY TWEAKS");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], layout::settings_divider_width(card_width));
    space(theme, 10);

    float column = content * 0.5f;
    float start_x = ImGui::GetCursorScreenPos().x;
    ImGui::PushFont(theme.fonts.regular(12.5f));
    // The right column starts half the content width from the card's left edge.
    for (const auto* boxes : {left_tweaks, right_tweaks}) {
        if (boxes == right_tweaks)
            same_line_at(start_x + theme.px(column));
        ImGui::BeginGroup();
        for (int i = 0; i < 3; ++i) {
            // Applies the member pointer to app.display_tweaks, so each checkbox edits its own
            // flag.
            checkbox_with_border(theme, boxes[i].label, &(app.display_tweaks.*boxes[i].member));
            theme.note(std::string("settings.tweak.") + core::tweak_key(boxes[i].member));
        }
        ImGui::EndGroup();
    }
    ImGui::PopFont();

    space(theme, 16);
    ButtonLook look{theme::rgb(138, 72, 38), bronze, 1.0f, gold, 4};
    if (button(theme, "SAVE SETTINGS##save", {160, 36}, look, theme.fonts.cinzel(13)))
        app.save_settings();
    theme.note("settings.save");
    if (app.settings_message) {
        // Beside the button, centred on it, wrapping inside the card.
        ImVec2 button_min = ImGui::GetItemRectMin(), button_max = ImGui::GetItemRectMax();
        ImFont* font = theme.fonts.regular(12.5f);
        // SameLine keeps the button's line, and the explicit position then centres the message
        // vertically on the button.
        ImGui::SameLine(0, theme.px(12));
        ImGui::SetCursorScreenPos({button_max.x + theme.px(12),
                                   button_min.y + (button_max.y - button_min.y - font->FontSize) * 0.5f});
        // The logical width already used by the button and its 12 gap. For example, a 160 px
        // button at scale 1 uses 172, leaving 400 - 172 = 228 to wrap in.
        float used = (button_max.x - button_min.x) / theme.scale + 12;
        text_wrapped(theme, font, success_green, *app.settings_message, std::max(content - used, 120.0f));
        theme.note("settings.message");
        theme.note_text("settings.message", *app.settings_message);
    }
}

}  // namespace ui::panels
