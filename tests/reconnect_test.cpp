// When the window asks the server again by itself after a failed status.
#include <gtest/gtest.h>

#include "ui/reconnect.hpp"

using namespace std::chrono_literals;

namespace {

// For n ≥ 1 failures the pause is 5 s·2^(n−1), capped at 120 s. Six failures would give 160 s, so
// they get 120 s. Zero or negative failures give no pause.
TEST(Reconnect, PauseDoublesFromFiveSecondsUpToTwoMinutes) {
    struct Case {
        int failures;
        std::chrono::milliseconds pause;
    };
    const Case cases[] = {{0, 0ms}, {1, 5s},   {2, 10s},  {3, 20s},     {4, 40s},
                          {5, 80s}, {6, 120s}, {7, 120s}, {1000, 120s}, {-1, 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(ui::reconnect_pause(c.failures), c.pause);
    }
}

// A reconnect may start only when neither a refresh nor the launcher's self-update is running.
TEST(Reconnect, NeverBesideARefreshOrDuringTheLaunchersOwnUpdate) {
    struct Case {
        const char* name;
        bool refresh_busy, self_update_busy, may_start;
    };
    const Case cases[] = {{"idle", false, false, true},
                          {"a refresh runs", true, false, false},
                          {"the launcher updates itself", false, true, false},
                          {"both", true, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::reconnect_may_start(c.refresh_busy, c.self_update_busy), c.may_start);
    }
}

// wait is empty until a failure. After one at t0, 5 s are due, so wait(t0+4s) is 1000 ms, and past
// the due time it clamps to 0. Three failures, the last at t0+16s, give 20 s from that last
// failure. succeeded clears both the count and the due time.
TEST(Reconnect, FailuresGrowThePauseAndASuccessResetsIt) {
    ui::ReconnectSchedule schedule;
    const auto t0 = ui::ReconnectSchedule::Clock::time_point{} + 1h;
    EXPECT_FALSE(schedule.wait(t0)) << "nothing is due before a failure";

    schedule.failed(t0);
    EXPECT_EQ(schedule.wait(t0), 5000ms);
    EXPECT_EQ(schedule.wait(t0 + 4s), 1000ms);
    EXPECT_EQ(schedule.wait(t0 + 6s), 0ms) << "overdue counts as due now";

    schedule.failed(t0 + 6s);
    schedule.failed(t0 + 16s);
    EXPECT_EQ(schedule.failures(), 3);
    EXPECT_EQ(schedule.wait(t0 + 16s), 20000ms);

    schedule.succeeded();
    EXPECT_EQ(schedule.failures(), 0);
    EXPECT_FALSE(schedule.wait(t0 + 100s));
    schedule.failed(t0 + 200s);
    EXPECT_EQ(schedule.wait(t0 + 200s), 5000ms) << "a new outage starts at the first pause again";
}

// At t0+4.9995 s, 500 µs remain; this rounds up to 1 ms instead of truncating to 0, so a timer
// sleeping that long wakes when the reconnect is due.
TEST(Reconnect, WaitIsRoundedUpSoTheWakeUpFindsItDue) {
    ui::ReconnectSchedule schedule;
    const auto t0 = ui::ReconnectSchedule::Clock::time_point{} + 1h;
    schedule.failed(t0);
    EXPECT_EQ(schedule.wait(t0 + 4999500us), 1ms);
}

}  // namespace
