/*
 * Counts failed sign-ins per account name and per client address, each in its own table of
 * timestamp queues under one mutex, and refuses a sign-in while either table holds its limit of
 * failures within the window. WorkSlots is a counting semaphore.
 */
#include "refserver/throttle.hpp"

#include <algorithm>

namespace refserver {

namespace {

// A stream of made-up names or addresses must not grow memory without bound.
constexpr std::size_t sweep_above = 10'000;

// Only ASCII A–Z are folded; other bytes are kept as they are.
std::string account_key(std::string_view account) {
    // Names are unique ignoring letter case; so is their throttle.
    std::string key(account);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return key;
}

}  // namespace

void SignInThrottle::expire(Failures& failures, Clock::time_point now) const {
    // Failures are appended in time order, so expired ones are all at the front; one exactly a
    // window old counts as expired.
    while (!failures.empty() && now - failures.front() >= m_limits.window)
        failures.pop_front();
}

std::optional<std::chrono::seconds> SignInThrottle::wait_for(Table& table, const std::string& key,
                                                             std::size_t limit, Clock::time_point now) {
    // Uses find rather than operator[], so checking an unknown name or address adds no entry.
    auto it = table.keys.find(key);
    if (it == table.keys.end())
        return std::nullopt;
    expire(it->second, now);
    if (it->second.size() < limit)
        return std::nullopt;
    // Free again once the oldest failure counted leaves the window.
    auto left = it->second.front() + m_limits.window - now;
    // Rounded up and at least one second. With a 300 s window, oldest failure at 0 s and now 10.5
    // s, this gives 290 s; at 299.2 s it gives 1 s.
    auto secs = std::chrono::ceil<std::chrono::seconds>(left);
    return std::max(secs, std::chrono::seconds(1));
}

std::optional<std::chrono::seconds> SignInThrottle::refused_for(std::string_view account,
                                                                std::string_view address,
                                                                Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    auto by_account = wait_for(m_accounts, account_key(account), m_limits.per_account, now);
    auto by_address = wait_for(m_addresses, std::string(address), m_limits.per_address, now);
    // When both are refused, the longer wait is reported.
    if (by_account && by_address)
        return std::max(*by_account, *by_address);
    return by_account ? by_account : by_address;
}

void SignInThrottle::note(Table& table, const std::string& key, std::size_t limit, Clock::time_point now) {
    // Sweeping happens only on inserts, so a table of mostly expired keys stays in memory until
    // the next failure.
    if (table.keys.size() > table.sweep_at)
        sweep(table, now);
    Failures& failures = table.keys[key];
    expire(failures, now);
    failures.push_back(now);
    // Only the newest `limit` matter for the decision.
    while (failures.size() > limit)
        failures.pop_front();
}

void SignInThrottle::sweep(Table& table, Clock::time_point now) {
    for (auto it = table.keys.begin(); it != table.keys.end();) {
        expire(it->second, now);
        it = it->second.empty() ? table.keys.erase(it) : std::next(it);
    }
    // The next sweep comes after the table doubles. For example, 6,000 keys left gives 12,000, and
    // 100 keys left gives 10,000.
    table.sweep_at = std::max(sweep_above, 2 * table.keys.size());
}

void SignInThrottle::record_failure(std::string_view account, std::string_view address,
                                    Clock::time_point now) {
    std::lock_guard lock(m_mutex);
    note(m_accounts, account_key(account), m_limits.per_account, now);
    note(m_addresses, std::string(address), m_limits.per_address, now);
}

void WorkSlots::acquire() {
    std::unique_lock lock(m_mutex);
    m_freed.wait(lock, [this] { return m_free > 0; });
    --m_free;
}

void WorkSlots::release() {
    {
        std::lock_guard lock(m_mutex);
        ++m_free;
    }
    // Notifying after unlocking lets the woken waiter take the mutex at once.
    m_freed.notify_one();
}

}  // namespace refserver
