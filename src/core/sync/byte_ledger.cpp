#include "core/sync/byte_ledger.hpp"

#include "core/sync/download_rate.hpp"

namespace core {

namespace {

constexpr unsigned rate_step_shift = 16;

}  // namespace

void ByteLedger::received(std::uint64_t bytes) {
    const std::uint64_t before = m_received.fetch_add(bytes, std::memory_order_relaxed);
    const std::uint64_t total = before + bytes;
    // Every 64 KiB is often enough for a figure read once a frame, and spares the
    // clock and the line every worker writes on most chunks.
    if ((before >> rate_step_shift) == (total >> rate_step_shift))
        return;
    m_progress.bytes_per_second.store(average_rate(total, std::chrono::steady_clock::now() - m_start),
                                      std::memory_order_relaxed);
}

void ByteLedger::publish_rate(std::chrono::steady_clock::duration elapsed) {
    m_progress.bytes_per_second.store(average_rate(m_received.load(), elapsed));
}

}  // namespace core
