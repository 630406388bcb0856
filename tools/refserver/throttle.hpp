#pragma once

// Sign-in throttling: failed attempts counted per account and per client
// address over a sliding window, in memory, and a bound on how many password
// hashes run at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace refserver {

struct ThrottleLimits {
    std::size_t per_account = 10;
    // Higher than per account: players behind one shared address (a household,
    // a campus) must not lock each other out with a few typos.
    std::size_t per_address = 50;
    std::chrono::seconds window{300};
};

class SignInThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    explicit SignInThrottle(ThrottleLimits limits) : m_limits(limits) {}

    // Seconds to wait when the account or the address has used up its
    // failures within the window; absent when an attempt may go ahead.
    std::optional<std::chrono::seconds> refused_for(std::string_view account, std::string_view address,
                                                    Clock::time_point now = Clock::now());
    void record_failure(std::string_view account, std::string_view address,
                        Clock::time_point now = Clock::now());

  private:
    using Failures = std::deque<Clock::time_point>;
    struct Table {
        std::unordered_map<std::string, Failures> keys;
        // Idle keys are dropped when the table grows past this; it doubles
        // with what stays, so sweeping costs little per failure.
        std::size_t sweep_at = 10'000;
    };
    void expire(Failures& failures, Clock::time_point now) const;
    std::optional<std::chrono::seconds> wait_for(Table& table, const std::string& key, std::size_t limit,
                                                 Clock::time_point now);
    void note(Table& table, const std::string& key, std::size_t limit, Clock::time_point now);
    void sweep(Table& table, Clock::time_point now);

    ThrottleLimits m_limits;
    std::mutex m_mutex;
    Table m_accounts;
    Table m_addresses;
};

// At most `slots` holders at a time; the others wait their turn.
class WorkSlots {
  public:
    explicit WorkSlots(std::size_t slots) : m_free(slots == 0 ? 1 : slots) {}
    class Held {
      public:
        explicit Held(WorkSlots& slots) : m_slots(slots) { m_slots.acquire(); }
        ~Held() { m_slots.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        WorkSlots& m_slots;
    };

  private:
    void acquire();
    void release();
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::size_t m_free;
};

}  // namespace refserver
