#pragma once

// Where game files and launcher builds come from: one origin or several mirrors,
// the first preferred. An origin that keeps failing is left out for the rest of
// a run; what arrives is judged by its size and digest, never by its origin.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class ApiClient;

// An origin failing this often in one run is left out while another remains.
inline constexpr std::uint32_t origin_failures_to_leave_out = 3;

// The ";"-separated origins of a list, blanks and trailing "/" removed, empty ones dropped.
std::vector<std::string> split_origins(std::string_view list);

// The build's download origins when the client talks to the default server
// (byte-for-byte), otherwise the server itself. Never empty.
std::vector<std::string> download_origins(const ApiClient& client);

struct OriginFigures {
    std::string origin;
    std::uint32_t attempts = 0;
    std::uint32_t failures = 0;
    bool left_out = false;
    bool operator==(const OriginFigures&) const = default;
};

// The origins of one run, shared by its workers.
class OriginSet {
  public:
    explicit OriginSet(std::vector<std::string> origins);

    std::size_t size() const { return m_origins.size(); }
    const std::string& origin(std::size_t index) const { return m_origins[index]; }
    bool left_out(std::size_t index) const;
    // The first origin not left out (the first of all when every one is).
    std::size_t preferred() const;

    // The origin for a file's next attempt: the first after `last` (in list
    // order, wrapping; from the start when `last` is npos) on which the file has
    // failed fewer than `per_origin` times, skipping origins left out unless
    // every origin is. npos when none remains.
    std::size_t next(std::size_t last, const std::vector<std::uint32_t>& file_failures,
                     std::uint32_t per_origin) const;

    void record_attempt(std::size_t index);
    void record_failure(std::size_t index);
    std::vector<OriginFigures> figures() const;

  private:
    struct Counters {
        std::atomic<std::uint32_t> attempts{0};
        std::atomic<std::uint32_t> failures{0};
    };
    bool all_left_out() const;

    std::vector<std::string> m_origins;
    std::unique_ptr<Counters[]> m_counters;
};

}  // namespace core
