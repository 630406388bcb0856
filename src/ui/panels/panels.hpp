#pragma once

// The drawing operations of the window's panels. Each reads `LauncherApp`,
// lays its content out from the current cursor (or in the area it is given)
// and calls the application's operations; none keeps state of its own.
// Widths and heights are logical pixels; areas are physical rectangles.
#include <optional>
#include <string>

#include "ui/app.hpp"
#include "ui/layout/geometry.hpp"
#include "ui/theme/theme.hpp"

namespace ui::panels {

using theme::Theme;

// Account card content (sign-in / registration form, or the signed-in account).
void draw_account_panel(LauncherApp& app, const Theme& theme, float width);

// Header: online indicator and "Check Updates", laid out from `area`'s right edge.
void draw_server_status_block(LauncherApp& app, const Theme& theme, layout::Rect area);
// News card content.
void draw_news_panel(LauncherApp& app, const Theme& theme, float width, float height);

// The play dock over `dock` (physical).
void draw_bottom_dock(LauncherApp& app, const Theme& theme, layout::Rect dock);
// Banner contents, one row each, `width` wide.
void draw_update_banner(LauncherApp& app, const Theme& theme, const std::optional<std::string>& remote_sha256,
                        float width);
void draw_self_update_error_banner(LauncherApp& app, const Theme& theme, const std::string& error,
                                   const std::optional<std::string>& remote_sha256, float width);
void draw_status_error_banner(LauncherApp& app, const Theme& theme, float width);
// The folder warnings, wrapped, with the "OK" that closes them.
void draw_folder_notice_banner(LauncherApp& app, const Theme& theme, float width);
// Second card of the CREDITS tab.
void draw_launcher_status_panel(LauncherApp& app, const Theme& theme, float available_width);

// The two cards of the SETTINGS tab; `card_width` is the card's width.
void draw_settings_form(LauncherApp& app, const Theme& theme, float card_width);
void draw_display_tweaks_card(LauncherApp& app, const Theme& theme, float card_width);

// First card of the CREDITS tab.
void draw_credits_card(const LauncherApp& app, const Theme& theme, float available_width);

}  // namespace ui::panels
