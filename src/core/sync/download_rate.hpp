#pragma once

// The download phase's speed as the dock shows it: the bytes received over the
// network so far divided by the time since the phase began.
#include <chrono>
#include <cstdint>

namespace core {

// Bytes per second; a phase younger than 50 ms counts as 50 ms, so the first
// chunk does not show an absurd figure.
std::uint64_t average_rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

}  // namespace core
