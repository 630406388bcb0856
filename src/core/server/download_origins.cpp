/*
 * Chooses the download origins for a client and counts, per run, how often each one was tried and
 * failed. Workers share one OriginSet: next picks the origin for a file's attempt, record_attempt
 * and record_failure update atomic counters, and left_out is read off the failure count, so an
 * origin drops out for every worker once it reaches the threshold.
 */
#include "core/server/download_origins.hpp"

#include "core/base/text.hpp"
#include "core/server/api_client.hpp"
#include "core/settings/config.hpp"
#include "download_origins.inc"  // generated: QV_DOWNLOAD_ORIGIN

namespace core {

const char* const download_origin = QV_DOWNLOAD_ORIGIN;

std::vector<std::string> split_origins(std::string_view list) {
    std::vector<std::string> origins;
    // start <= size lets the piece after the last ';' be read; e.g. "a/;;b" gives "a" and "b", the
    // empty middle piece dropped.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(';', start);
        if (end == std::string_view::npos)
            end = list.size();
        std::string_view origin = trim(list.substr(start, end - start));
        while (!origin.empty() && origin.back() == '/')
            origin.remove_suffix(1);
        if (!origin.empty())
            origins.emplace_back(origin);
        start = end + 1;
    }
    return origins;
}

std::vector<std::string> download_origins(const ApiClient& client) {
    if (client.base_url() == default_server_origin) {
        // An empty generated list falls back to the server itself, which keeps the result
        // non-empty.
        auto origins = split_origins(download_origin);
        if (!origins.empty())
            return origins;
    }
    return {client.base_url()};
}

// m_counters is indexed like m_origins, one counter pair per origin, and the list is not changed
// afterwards.
OriginSet::OriginSet(std::vector<std::string> origins)
    : m_origins(std::move(origins)), m_counters(std::make_unique<Counters[]>(m_origins.size())) {}

bool OriginSet::left_out(std::size_t index) const {
    // Relaxed loads suffice: the count only steers origin choice and orders no other data.
    return m_counters[index].failures.load(std::memory_order_relaxed) >= origin_failures_to_leave_out;
}

bool OriginSet::all_left_out() const {
    for (std::size_t i = 0; i < size(); ++i)
        if (!left_out(i))
            return false;
    return true;
}

std::size_t OriginSet::preferred() const {
    for (std::size_t i = 0; i < size(); ++i)
        if (!left_out(i))
            return i;
    return 0;
}

std::size_t OriginSet::next(std::size_t last, const std::vector<std::uint32_t>& file_failures,
                            std::uint32_t per_origin) const {
    // With every origin left out, the last resort is all of them again.
    const bool any = all_left_out();
    // e.g. with 3 origins and last = 2, first is 3 and the search wraps to index 0.
    const std::size_t first = last == std::string::npos ? 0 : last + 1;
    for (std::size_t step = 0; step < size(); ++step) {
        const std::size_t i = (first + step) % size();
        // file_failures must hold one count per origin, indexed like the set.
        if (file_failures[i] < per_origin && (any || !left_out(i)))
            return i;
    }
    return std::string::npos;
}

void OriginSet::record_attempt(std::size_t index) {
    m_counters[index].attempts.fetch_add(1, std::memory_order_relaxed);
}

void OriginSet::record_failure(std::size_t index) {
    m_counters[index].failures.fetch_add(1, std::memory_order_relaxed);
}

std::vector<OriginFigures> OriginSet::figures() const {
    std::vector<OriginFigures> out;
    for (std::size_t i = 0; i < size(); ++i)
        out.push_back(
            {m_origins[i], m_counters[i].attempts.load(), m_counters[i].failures.load(), left_out(i)});
    return out;
}

}  // namespace core
