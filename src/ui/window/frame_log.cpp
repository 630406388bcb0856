/*
 * Each call compares this frame's item rectangles and texts with the copy in `logged`. It logs
 * only the entries that are new or changed, and those that have gone. It then updates the copy, so
 * the next call compares against this frame.
 */
#include "ui/window/frame_log.hpp"

#include <spdlog/spdlog.h>

namespace ui::window {

void log_changes(const theme::ItemLog& now, LoggedFrame& logged) {
    // Below debug level nothing is compared and `logged` is left as it was, so later debug output
    // compares against that older copy.
    if (!spdlog::should_log(spdlog::level::debug))
        return;
    for (const auto& [name, r] : now.items()) {
        auto it = logged.items.find(name);
        if (it != logged.items.end() && it->second == r)
            continue;
        spdlog::debug("item {} {:.0f} {:.0f} {:.0f} {:.0f}", name, r.x, r.y, r.w, r.h);
        logged.items.insert_or_assign(name, r);
    }
    // Names missing from this frame are reported before they are erased, so that afterwards
    // `logged.items` holds exactly this frame's names.
    for (const auto& [name, r] : logged.items)
        if (!now.items().count(name))
            spdlog::debug("item {} gone", name);
    std::erase_if(logged.items, [&](const auto& entry) { return !now.items().count(entry.first); });
    for (const auto& [name, text] : now.texts()) {
        auto it = logged.texts.find(name);
        if (it != logged.texts.end() && it->second == text)
            continue;
        spdlog::debug("text {} {}", name, text);
        logged.texts.insert_or_assign(name, text);
    }
    for (const auto& [name, text] : logged.texts)
        if (!now.texts().count(name))
            spdlog::debug("text {} gone", name);
    std::erase_if(logged.texts, [&](const auto& entry) { return !now.texts().count(entry.first); });
}

}  // namespace ui::window
