#include "core/sync/byte_ledger.hpp"

#include "core/sync/download_rate.hpp"

namespace core {

void ByteLedger::received(std::uint64_t bytes) {
    const std::uint64_t total = m_received.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    m_progress.bytes_per_second.store(average_rate(total, std::chrono::steady_clock::now() - m_start),
                                      std::memory_order_relaxed);
}

void ByteLedger::publish_rate(std::chrono::steady_clock::duration elapsed) {
    m_progress.bytes_per_second.store(average_rate(m_received.load(), elapsed));
}

}  // namespace core
