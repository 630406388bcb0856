#include "core/sync/download_rate.hpp"

#include <algorithm>
#include <limits>

#include "core/sync/download_run.hpp"

namespace core {

std::uint64_t average_rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed) {
    constexpr double shortest_seconds = 0.05;
    const double seconds = std::max(shortest_seconds, std::chrono::duration<double>(elapsed).count());
    const double rate = static_cast<double>(bytes) / seconds;
    if (rate >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

void count_received(DownloadRun& run, std::uint64_t bytes) {
    const std::uint64_t total = run.transferred.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    run.progress.bytes_per_second.store(average_rate(total, std::chrono::steady_clock::now() - run.start),
                                        std::memory_order_relaxed);
}

}  // namespace core
