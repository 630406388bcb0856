/*
 * Turns a byte count and elapsed time into a whole bytes-per-second figure.
 */
#include "core/sync/download_rate.hpp"

#include <algorithm>
#include <limits>

namespace core {

std::uint64_t average_rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    constexpr double shortest_seconds = 0.05;
    const double seconds = std::max(shortest_seconds, std::chrono::duration<double>(elapsed).count());
    const double rate = static_cast<double>(bytes) / seconds;
    // At 2^64 or more the value no longer fits a uint64, so the result stops at its maximum
    // instead.
    if (rate >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

}  // namespace core
