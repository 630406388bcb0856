#pragma once

// Small files fetched by the batch, on their way to the download workers, which
// check and place them. The queue bounds the bytes held in memory.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core {

struct BatchItem {
    std::size_t index = 0;                   // the entry
    std::size_t origin = std::string::npos;  // the origin asked, npos when none was
    bool fetched = false;                    // `body` holds as many bytes as listed
    std::string body;
};

class BatchQueue {
  public:
    explicit BatchQueue(std::uint64_t max_held_bytes) : m_max_held(max_held_bytes) {}

    void push(BatchItem item);
    // Hands `rest[from..]` to the workers unasked, as items taken after those
    // pushed; `rest` must outlive the queue's use.
    void hand_back(const std::vector<std::size_t>& rest, std::size_t from);
    // The next item. Without `wait`, none when nothing is ready; with it, waits
    // for one and gives none only once the batch ended and every item was taken.
    std::optional<BatchItem> take(bool wait);
    // The batch has ended: no more items will come.
    void close();

    // Whether `more` bytes may be fetched on top of `in_flight` while the queue
    // holds what it holds; one file always may when nothing is held.
    bool has_room(std::uint64_t in_flight, std::uint64_t more) const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<BatchItem> m_items;
    const std::vector<std::size_t>* m_rest = nullptr;
    std::size_t m_rest_next = 0;
    std::uint64_t m_held = 0;
    std::uint64_t m_max_held;
    bool m_closed = false;
};

}  // namespace core
