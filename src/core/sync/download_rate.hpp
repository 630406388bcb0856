#pragma once

// The download phase's speed as the dock shows it: the bytes received over the
// network so far divided by the time since the phase began, refreshed whenever
// bytes arrive, so that one large file or a chunk delta shows its real pace.
#include <chrono>
#include <cstdint>

namespace core {

struct DownloadRun;

// Bytes per second; a phase younger than 50 ms counts as 50 ms, so the first
// chunk does not show an absurd figure.
std::uint64_t average_rate(std::uint64_t bytes, std::chrono::steady_clock::duration elapsed);

// Counts `bytes` just received into the run and refreshes its progress's speed.
void count_received(DownloadRun& run, std::uint64_t bytes);

}  // namespace core
