#include "core/sync/byte_ledger.hpp"

#include <algorithm>

namespace core {

namespace {

constexpr double min_rate_seconds = 0.05;

std::uint64_t saturating_u64(double value) {
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

}  // namespace

void ByteLedger::publish_rate(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::max(min_rate_seconds, std::chrono::duration<double>(elapsed).count());
    m_progress.bytes_per_second.store(saturating_u64(static_cast<double>(m_received.load()) / seconds));
}

}  // namespace core
