#include "core/batch_queue.hpp"

namespace core {

void BatchQueue::push(BatchItem item) {
    {
        std::lock_guard lock(m_mutex);
        m_held += item.body.size();
        m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
}

std::optional<BatchItem> BatchQueue::take(bool wait) {
    std::unique_lock lock(m_mutex);
    if (wait)
        m_ready.wait(lock, [&] { return !m_items.empty() || m_closed; });
    if (m_items.empty())
        return std::nullopt;
    BatchItem item = std::move(m_items.front());
    m_items.pop_front();
    m_held -= item.body.size();
    return item;
}

void BatchQueue::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_ready.notify_all();
}

bool BatchQueue::has_room(std::uint64_t in_flight, std::uint64_t more) const {
    std::lock_guard lock(m_mutex);
    const std::uint64_t held = m_held + in_flight;
    return held == 0 || (held <= m_max_held && more <= m_max_held - held);
}

}  // namespace core
