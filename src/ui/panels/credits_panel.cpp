/*
 * Draws the two cards of the CREDITS tab. The first is fixed attribution text wrapped to the width
 * from credits_content_width. The second lists the launcher version, the server, the game folder,
 * an optional hash line and the trust lines of the built-in identity. It ends with the log
 * folder's path, a button that opens it and any message from that action. Both cards take the
 * tab's available width and derive their own content widths from it.
 */
#include "ui/panels/panels.hpp"
#include "ui/panels/widgets.hpp"
#include "ui/view_model.hpp"

namespace ui::panels {

namespace {

using namespace theme::palette;

constexpr const char* statement =
    " Quorvale is a free, strictly non-commercial private fan project with full credits to Vantorri GmbH, "
    "not "
    "affiliated with or endorsed by Vantorri GmbH or the Keldmark dev team.";
// A blank line follows the first point, which sets it apart from the rest.
constexpr const char* points =
    "• Strictly free and non-commercial: no monetization, no shop, no donations.\n"
    "\n"
    "• Independent private launcher & server: not affiliated with or endorsed by Vantorri GmbH or the "
    "Keldmark dev "
    "team.\n"
    "• Typography uses Cinzel (SIL Open Font License 1.1).\n"
    "• This standalone launcher updates itself and game files automatically online from your private server.";

}  // namespace

// Only reads app, for the divider image. The divider and the text share the same available width,
// but each has its own derived width.
void draw_credits_card(const LauncherApp& app, const Theme& theme, float available_width) {
    float content = layout::credits_content_width(available_width);
    text(theme.fonts.cinzel(14.5f), amber, "CREDITS & NON-COMMERCIAL ATTRIBUTION");
    space(theme, 4);
    divider(theme, app.images[ImageId::divider], layout::credits_divider_width(available_width));
    space(theme, 10);
    text_wrapped(theme, theme.fonts.cinzel(21), gold, "Vantorri GmbH — Thornhollow Online", content);
    space(theme, 10);
    text_wrapped(theme, theme.fonts.regular(13.5f), text_main, statement, content);
    space(theme, 14);
    text_wrapped(theme, theme.fonts.regular(12.5f), text_muted, points, content);
}

namespace {

// Where the log is, and a button that shows its folder.
void draw_log_folder_row(LauncherApp& app, const Theme& theme, float w) {
    // log_folder_view combines the path, any error and the last folder message into one line, the
    // button's label and enabled state, and an optional message.
    LogFolderView view = log_folder_view(app.log_file_path(), app.log_file_error, app.log_folder_message);
    space(theme, 6);
    text_wrapped(theme, theme.fonts.regular(12), text_muted, view.line, w);
    theme.note("credits.log_line");
    theme.note_text("credits.log_line", view.line);
    space(theme, 4);
    ButtonLook look{theme::rgba(26, 21, 16, 220), umber, 1.0f, text_main, 4};
    // "###open_log" keeps the button's ID fixed while its label changes.
    std::string id = std::string(view.button_label) + "###open_log";
    if (button(theme, id.c_str(), {150, 28}, look, theme.fonts.regular(12), view.button_enabled))
        app.open_log_folder();
    theme.note("credits.open_log");
    if (view.message) {
        // A light red keeps the message apart from the muted path line above.
        text_wrapped(theme, theme.fonts.regular(12), theme::rgb(252, 194, 190), *view.message, w);
        theme.note("credits.log_message");
        theme.note_text("credits.log_message", *view.message);
    }
}

}  // namespace

// Every line wraps at the width from launcher_status_width; the hash line appears only when
// launcher_status_lines provides one.
void draw_launcher_status_panel(LauncherApp& app, const Theme& theme, float available_width) {
    float w = layout::launcher_status_width(available_width);
    LauncherStatusLines lines = launcher_status_lines(app.config.auto_update_launcher, app.config.server_url,
                                                      app.game_dir_path(), app.local_launcher_sha256);
    text(theme.fonts.cinzel(13.5f), gold, "LAUNCHER & AUTO-UPDATE STATUS");
    text_wrapped(theme, theme.fonts.regular(12.5f), text_main, lines.version_line, w);
    text_wrapped(theme, theme.fonts.regular(12), text_muted, lines.server_line, w);
    text_wrapped(theme, theme.fonts.regular(12), text_muted, lines.game_dir_line, w);
    if (lines.sha_line)
        text_wrapped(theme, theme.fonts.regular(11.5f), text_muted, *lines.sha_line, w);
    // Each trust line from the built-in identity is wrapped on its own.
    for (const auto& line : build_trust_lines(core::built_in_identity()))
        text_wrapped(theme, theme.fonts.regular(11.5f), text_muted, line, w);
    draw_log_folder_row(app, theme, w);
}

}  // namespace ui::panels
