#include "ui/reconnect.hpp"

#include <algorithm>

namespace ui {

std::chrono::milliseconds reconnect_pause(int failures) {
    if (failures <= 0)
        return std::chrono::milliseconds{0};
    auto pause = reconnect_first_pause;
    // Doubling stops at the cap, so a long outage cannot overflow the count.
    for (int i = 1; i < failures && pause < reconnect_longest_pause; ++i)
        pause *= 2;
    return std::min(pause, reconnect_longest_pause);
}

bool reconnect_may_start(bool refresh_busy, bool self_update_busy) {
    return !refresh_busy && !self_update_busy;
}

void ReconnectSchedule::failed(Clock::time_point now) {
    ++m_failures;
    m_due = now + reconnect_pause(m_failures);
}

void ReconnectSchedule::succeeded() {
    m_failures = 0;
    m_due.reset();
}

std::optional<std::chrono::milliseconds> ReconnectSchedule::wait(Clock::time_point now) const {
    if (!m_due)
        return std::nullopt;
    if (now >= *m_due)
        return std::chrono::milliseconds{0};
    // Rounded up, so a wake-up at the end of the wait finds the refresh due.
    return std::chrono::ceil<std::chrono::milliseconds>(*m_due - now);
}

}  // namespace ui
