#pragma once

// The launcher's one download limit: a token bucket that every download worker
// and the launcher-build download draw from, so the limit holds for the whole
// launcher however many connections are open.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace core {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    // 0 is unlimited. Takes effect for waits already under way within one slice.
    void set_limit(std::uint64_t bytes_per_second);
    std::uint64_t limit() const { return m_limit.load(std::memory_order_relaxed); }

    // Accounts for `bytes` just received and waits until the bucket allows them.
    // The wait is taken in short slices, so a new limit or a set `cancel` ends it early.
    void take(std::size_t bytes, const std::atomic<bool>* cancel = nullptr);

  private:
    // Refills by the time since the last call; returns how long until the debt is paid.
    Clock::duration settle(Clock::time_point now, std::uint64_t rate);

    std::atomic<std::uint64_t> m_limit{0};
    std::mutex m_mutex;
    double m_tokens = 0;  // negative: bytes taken ahead of the limit
    Clock::time_point m_last{};
};

// The launcher's shared limiter (the setting download_limit_kib_per_sec).
RateLimiter& download_limiter();

}  // namespace core
