/*
 * Draws the account card's content: a heading and divider, then either the sign-in and
 * registration form or the signed-in account. The form writes straight into LauncherApp fields:
 * the username and password inputs, remember_login, show_password and register_mode. Pressing
 * Enter in either field, or clicking the submit button, calls start_auth. The signed-in view shows
 * an optional notice, the name and id, an optional server box, and a sign-out button that calls
 * start_sign_out.
 */
#include <algorithm>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::panels {

namespace {

using namespace theme::palette;

// The most lines of a server message shown at once under the form.
constexpr int account_message_lines = 4;

// A labelled single-line field, `width` wide, on the recessed background.
bool field(const Theme& theme, const char* id, const char* hint, std::string* value, float width, bool masked,
           std::string_view probe) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, theme.px(10, 7));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, theme::color_vec(bg_deep));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, theme::color_vec(bg_deep));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, theme::color_vec(bg_deep));
    ImGui::SetNextItemWidth(theme.px(width));
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (masked)
        flags |= ImGuiInputTextFlags_Password;
    bool entered = ImGui::InputTextWithHint(id, hint, value, flags);
    state_border(theme, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetStyle().FrameRounding);
    theme.note(probe);
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
    return entered;
}

// A check box whose label is set at 12 in the muted colour.
void small_checkbox(const Theme& theme, const char* label, bool* value, std::string_view probe) {
    ImGui::PushFont(theme.fonts.regular(12));
    ImGui::PushStyleColor(ImGuiCol_Text, theme::color_vec(text_muted));
    ImGui::Checkbox(label, value);
    ImVec2 min = ImGui::GetItemRectMin();
    float box = ImGui::GetFrameHeight();
    state_border(theme, min, {min.x + box, min.y + box}, ImGui::GetStyle().FrameRounding);
    theme.note(probe);
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// The box side is the font size plus the vertical frame padding twice (the frame height at this
// font), plus the inner spacing and the label. This is the width used to right-align "Show".
float checkbox_width(const Theme& theme, const char* label) {
    ImFont* font = theme.fonts.regular(12);
    float label_width = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, label).x;
    return font->FontSize + ImGui::GetStyle().FramePadding.y * 2 + ImGui::GetStyle().ItemInnerSpacing.x +
           label_width;
}

void draw_form(LauncherApp& app, const Theme& theme, float w) {
    // Mode row.
    float mode_width = std::max((w - 8) * 0.5f, 95.0f);
    for (bool mode : {false, true}) {
        bool current = app.register_mode == mode;
        ButtonLook look{current ? theme::rgb(68, 42, 22) : widget_fill, current ? bronze : border_dark, 1.0f,
                        current ? gold : text_muted, 4};
        if (mode)
            ImGui::SameLine(0, theme.px(8));
        if (button(theme, mode ? "REGISTER##mode" : "SIGN IN##mode", {mode_width, 32}, look,
                   theme.fonts.cinzel(12.5f))) {
            app.register_mode = mode;
            // Switching mode clears the previous message so it does not appear under the other
            // form.
            app.account_message.reset();
        }
        theme.note(mode ? "account.mode_register" : "account.mode_sign_in");
    }
    space(theme, 10);
    text_wrapped(theme, theme.fonts.regular(11.5f), text_muted, auth_explanation(app.register_mode), w);
    space(theme, 10);

    bool submit = false;
    text(theme.fonts.regular(12), text_main, "Account Username");
    space(theme, 2);
    submit |= field(theme, "##username", "3–32 letters, numbers, _ or -", &app.username_input, w, false,
                    "account.username");
    space(theme, 10);
    text(theme.fonts.regular(12), text_main, "Password");
    space(theme, 2);
    // The password is masked unless "Show" is ticked.
    submit |= field(theme, "##password", "Minimum 6 characters", &app.password_input, w, !app.show_password,
                    "account.password");
    space(theme, 8);

    float row_x = ImGui::GetCursorScreenPos().x;
    small_checkbox(theme, "Stay signed in", &app.config.remember_login, "account.remember");
    // Moves "Show" so its label ends exactly at the form's right edge, on the same row as "Stay
    // signed in".
    same_line_at(row_x + theme.px(w) - checkbox_width(theme, "Show"));
    small_checkbox(theme, "Show", &app.show_password, "account.show");

    if (app.account_message) {
        space(theme, 6);
        // A server may send pages of text; the SIGN IN button must stay in view.
        bounded_text(theme, theme.fonts.regular(12), error_red, *app.account_message, w,
                     account_message_lines);
        theme.note("account.message");
        theme.note_text("account.message", *app.account_message);
    }
    space(theme, 12);
    // ImGui uses only the text after "###" as the ID, so the label can change with the mode and
    // the busy state while the button keeps its identity.
    std::string label = std::string(submit_label(app.auth_busy, app.register_mode)) + "###submit";
    ButtonLook submit_look{theme::rgb(138, 72, 38), bronze, 1.2f, gold, 4};
    if (button(theme, label.c_str(), {w, 38}, submit_look, theme.fonts.cinzel(13), !app.auth_busy))
        submit = true;
    theme.note("account.submit");
    // start_auth ignores a second request while one runs.
    if (submit)
        app.start_auth();
}

void draw_account_view(LauncherApp& app, const Theme& theme, float w) {
    if (app.account_notice) {
        FrameLook notice{1.0f, success_green, theme::rgba(17, 41, 24, 220), {10, 10, 6, 6}, 4};
        // The notice text wraps at w minus 22, but never below 120. The frame is 20 wider than
        // that wrap width.
        float wrap = std::max(w - 22, 120.0f);
        {
            Frame frame(theme, notice, wrap + 20, "account.notice");
            text_wrapped(theme, theme.fonts.regular(12), success_green, *app.account_notice, wrap);
        }
        theme.note_text("account.notice", *app.account_notice);
        space(theme, 10);
    }
    text_wrapped(theme, theme.fonts.cinzel(21), gold, app.account->username, w);
    theme.note("account.name");
    theme.note_text("account.name", app.account->username);
    text_wrapped(theme, theme.fonts.regular(12), success_green, account_line(app.account->account_id), w);
    space(theme, 14);
    if (app.server_status) {
        float inner = std::max(w - 22, 120.0f);
        FrameLook box{1.0f, border_dark, widget_fill, {10, 10, 10, 10}, 5};
        {
            Frame frame(theme, box, inner + 20, "account.server_box");
            text(theme.fonts.cinzel(12), amber, "WORLD: QUORVALE");
            space(theme, 2);
            // Lines break between "Game …" and "Chat …", never inside a host name; a
            // name too long for the box alone is cut with "…" and shown whole in a tooltip.
            ImFont* font = theme.fonts.regular(11.5f);
            auto measure = [font](std::string_view s) {
                return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
            };
            // n runs across all rows, so every server line gets a distinct name even when several
            // rows split into many lines.
            int n = 0;
            for (const auto& row : server_box_parts(*app.server_status))
                for (const auto& line : pack_parts(row, "  •  ", theme.px(inner), measure)) {
                    one_line(theme, font, text_muted, line, theme.px(inner));
                    const std::string name = "account.server_line." + std::to_string(n++);
                    theme.note(name);
                    theme.note_text(name, line);
                }
        }
        space(theme, 14);
    }
    ButtonLook look{widget_fill, umber, 1.0f, text_main, 4};
    if (button(theme, "Sign Out / Switch Account##signout", {w, 32}, look, theme.fonts.regular(12.5f)))
        app.start_sign_out();
    theme.note("account.sign_out");
}

}  // namespace

// The heading and divider always show; whether an account is signed in picks the view below them.
void draw_account_panel(LauncherApp& app, const Theme& theme, float w) {
    text(theme.fonts.cinzel(15), gold, "ACCOUNT");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], w);
    space(theme, 10);
    if (app.account)
        draw_account_view(app, theme, w);
    else
        draw_form(app, theme, w);
}

}  // namespace ui::panels
