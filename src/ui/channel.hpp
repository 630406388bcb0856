#pragma once

// An unbounded first-in-first-out channel: many senders (one copy per task), one
// receiver owned by the window. A send never blocks; a send after the receiver is
// gone drops the value.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ui {

template <class T>
class Channel {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        bool receiver_alive = true;
    };

  public:
    class Sender {
      public:
        // False when the receiver no longer exists; the value is then discarded.
        bool send(T value) const {
            {
                std::lock_guard lock(m_state->mutex);
                if (!m_state->receiver_alive)
                    return false;
                m_state->queue.push_back(std::move(value));
            }
            m_state->ready.notify_all();
            return true;
        }

      private:
        friend class Channel;
        explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    class Receiver {
      public:
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() {
            if (!m_state)
                return;
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->queue.clear();
        }

        // Every pending value in arrival order; the lock is held only for the swap.
        std::deque<T> drain() {
            std::deque<T> out;
            std::lock_guard lock(m_state->mutex);
            out.swap(m_state->queue);
            return out;
        }

        std::optional<T> try_receive() {
            std::lock_guard lock(m_state->mutex);
            if (m_state->queue.empty())
                return std::nullopt;
            T value = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            return value;
        }

        // Blocks until a value is pending or the deadline passes; consumes nothing.
        bool wait_until(std::chrono::steady_clock::time_point deadline) const {
            std::unique_lock lock(m_state->mutex);
            return m_state->ready.wait_until(lock, deadline, [&] { return !m_state->queue.empty(); });
        }

      private:
        friend class Channel;
        explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    static std::pair<Sender, Receiver> create() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace ui
