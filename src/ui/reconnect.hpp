#pragma once

// When the window asks the server again by itself after its status could not be
// fetched: a pause that doubles with each failure in a row, so a player who
// started the launcher during an outage sees it come back without pressing
// anything, and a server that stays down is not hammered.
#include <chrono>
#include <optional>

namespace ui {

inline constexpr std::chrono::milliseconds reconnect_first_pause{5000};
inline constexpr std::chrono::milliseconds reconnect_longest_pause{120000};

// The pause after `failures` failed refreshes in a row: 5 s, 10 s, 20 s … up to
// 2 min; none before the first failure.
std::chrono::milliseconds reconnect_pause(int failures);

// Whether the refresh that is due may start now: never beside a refresh, nor
// during the launcher's own update, whose end closes the window anyway.
bool reconnect_may_start(bool refresh_busy, bool self_update_busy);

class ReconnectSchedule {
  public:
    using Clock = std::chrono::steady_clock;

    // A refresh whose status request failed: the next one is due after a longer pause.
    void failed(Clock::time_point now);
    // The status came back: nothing is due, and the next outage starts at 5 s again.
    void succeeded();

    int failures() const { return m_failures; }
    std::optional<Clock::time_point> due() const { return m_due; }
    // How long until the next refresh is due (zero when overdue); none when none is.
    std::optional<std::chrono::milliseconds> wait(Clock::time_point now) const;

  private:
    int m_failures = 0;
    std::optional<Clock::time_point> m_due;
};

}  // namespace ui
