#pragma once

// What changed on screen since the last frame, at debug level: item rectangles
// and the texts the player reads. Tests that drive the real window read it.
#include <map>
#include <string>

#include "ui/layout/geometry.hpp"
#include "ui/theme/theme.hpp"

namespace ui::window {

struct LoggedFrame {
    std::map<std::string, layout::Rect, std::less<>> items;
    std::map<std::string, std::string, std::less<>> texts;
};

void log_changes(const theme::ItemLog& now, LoggedFrame& logged);

}  // namespace ui::window
