// The download phase's speed: bytes received so far over the time since it began.
#include <gtest/gtest.h>

#include <limits>

#include "core/sync/download_rate.hpp"

using namespace std::chrono_literals;

// The cases pin down core::average_rate: 10,000,000 bytes over 2 s gives 5,000,000, an elapsed
// time of 1 ms is raised to 50 ms (1000 bytes give 20,000), and the largest byte count over zero
// time must come back unchanged instead of overflowing.
TEST(DownloadRate, AverageOfTheBytesReceivedSoFar) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::chrono::steady_clock::duration elapsed;
        std::uint64_t rate;
    };
    const Case cases[] = {
        {"90 MB in one second, mid-file", 90ull << 20, 1s, 90ull << 20},
        {"two seconds", 10'000'000, 2s, 5'000'000},
        {"the first chunk counts as 50 ms", 1000, 1ms, 20'000},
        {"nothing yet", 0, 3s, 0},
        {"no overflow", std::numeric_limits<std::uint64_t>::max(), 0s,
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::average_rate(c.bytes, c.elapsed), c.rate);
    }
}
