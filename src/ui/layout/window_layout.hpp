#pragma once

// The whole window, drawn once per frame after the task messages are handled:
// header, footer, the play dock on the PLAY tab, and the central area.
#include "ui/app.hpp"
#include "ui/theme/theme.hpp"

namespace ui::layout {

void draw_window(LauncherApp& app, const theme::Theme& theme);

}  // namespace ui::layout
