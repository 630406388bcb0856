#include "core/net/rate_limiter.hpp"

#include <algorithm>
#include <thread>

namespace core {

namespace {

// Short enough that a changed limit or a cancel is seen at once, long enough to cost nothing.
constexpr std::chrono::milliseconds wait_slice{50};
// A quarter of a second of credit at most: an idle launcher does not save up a burst.
constexpr double burst_seconds = 0.25;

}  // namespace

void RateLimiter::set_limit(std::uint64_t bytes_per_second) {
    std::lock_guard lock(m_mutex);
    if (bytes_per_second == 0) {
        // No debt or credit carries over to a limit set later.
        m_tokens = 0;
        m_last = {};
    }
    m_limit.store(bytes_per_second, std::memory_order_relaxed);
}

RateLimiter::Clock::duration RateLimiter::settle(Clock::time_point now, std::uint64_t rate) {
    if (m_last == Clock::time_point{})
        m_last = now;
    const double elapsed = std::chrono::duration<double>(now - m_last).count();
    m_last = now;
    const double burst = static_cast<double>(rate) * burst_seconds;
    m_tokens = std::min(burst, m_tokens + elapsed * static_cast<double>(rate));
    if (m_tokens >= 0)
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-m_tokens / static_cast<double>(rate)));
}

void RateLimiter::take(std::size_t bytes, const std::atomic<bool>* cancel) {
    // Unlimited, the usual case: every worker passes here for each piece, so no lock.
    if (limit() == 0)
        return;
    {
        std::lock_guard lock(m_mutex);
        const std::uint64_t rate = limit();
        if (rate == 0)
            return;
        settle(Clock::now(), rate);
        m_tokens -= static_cast<double>(bytes);
    }
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return;
        Clock::duration wait;
        {
            std::lock_guard lock(m_mutex);
            const std::uint64_t rate = limit();
            if (rate == 0)
                return;
            wait = settle(Clock::now(), rate);
        }
        if (wait == Clock::duration::zero())
            return;
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, wait_slice));
    }
}

RateLimiter& download_limiter() {
    static RateLimiter limiter;
    return limiter;
}

}  // namespace core
