#pragma once

// Faults a scripted server can put into an otherwise correct reply, for the
// soak and kill tests: broken transfers, wrong or missing bytes, error
// statuses, slow and stalled bodies.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_server.hpp"

namespace testsupport {

enum class FaultKind {
    None,
    Drop,            // connection closed after a random number of body bytes
    WrongBytes,      // one byte of the body changed
    TooFew,          // body cut short, announced length agreeing with it
    TooMany,         // bytes appended, announced length agreeing with them
    TooManyChunked,  // bytes appended, no length announced
    Status404,
    Status500,
    Status503,
    Slow,          // body in small pieces with short pauses; arrives complete
    Stall,         // part of the body, then silence longer than the client's stall limit
    RangeIgnored,  // a range request answered with the whole file (not a fault: allowed)
};

inline constexpr std::size_t fault_kind_count = 12;

std::string_view fault_name(FaultKind kind);

// A small deterministic generator: the same seed gives the same faults, so a
// failing soak run can be replayed from the seed it printed.
class SplitMix {
  public:
    explicit SplitMix(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next();
    // Uniform in [0, bound); 0 for a bound of 0.
    std::uint64_t below(std::uint64_t bound) { return bound ? next() % bound : 0; }
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

  private:
    std::uint64_t m_state;
};

// Mixes several numbers (and texts) into one seed.
std::uint64_t mix_seed(std::initializer_list<std::uint64_t> parts, std::string_view text = {});

// The correct answer for a file of `body`: 206 with the rest for "Range:
// bytes=N-" inside the file, 416 beyond it, else 200 with everything.
Reply file_range_reply(const std::string& body, const RecordedRequest& request);

// Turns a correct reply into a faulty one of `kind`. Body faults on an empty
// body become a 503. `stall` must exceed the client's stall limit.
void apply_fault(FaultKind kind, Reply& reply, const std::string& full_body, SplitMix& rng,
                 std::chrono::milliseconds stall);

}  // namespace testsupport
