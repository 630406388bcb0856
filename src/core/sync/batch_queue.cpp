/*
 * Hands items between the batch fetcher and the download workers under one mutex guarding a deque
 * of fetched items, the bytes of their bodies, an optional borrowed list of handed-back indices
 * and a closed flag. Push, hand_back and close each wake takers, and take serves pushed items
 * before handed-back ones.
 */
#include "core/sync/batch_queue.hpp"

namespace core {

void BatchQueue::push(BatchItem item) {
    {
        std::lock_guard lock(m_mutex);
        m_held += item.body.size();
        m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
}

void BatchQueue::hand_back(const std::vector<std::size_t>& rest, std::size_t from) {
    {
        std::lock_guard lock(m_mutex);
        m_rest = &rest;
        m_rest_next = from;
    }
    m_ready.notify_all();
}

std::optional<BatchItem> BatchQueue::take(bool wait) {
    std::unique_lock lock(m_mutex);
    const auto rest_left = [&] { return m_rest && m_rest_next < m_rest->size(); };
    if (wait)
        m_ready.wait(lock, [&] { return !m_items.empty() || rest_left() || m_closed; });
    if (m_items.empty()) {
        if (!rest_left())
            return std::nullopt;
        // Handed-back entries were never asked for: no origin and no body.
        return BatchItem{(*m_rest)[m_rest_next++], std::string::npos, false, {}};
    }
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
    // Subtracting avoids overflow: with a 32 MiB bound and 30 MiB held, 3 MiB more exceeds the 2
    // MiB left and is refused.
    return held == 0 || (held <= m_max_held && more <= m_max_held - held);
}

}  // namespace core
