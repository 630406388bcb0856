#pragma once

// The launcher's log file beside its settings: what a player can send when
// something went wrong, since a windowed program's standard output is seen by
// nobody. Writing it is best effort: a log that cannot be written never stops
// or slows the launcher.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <spdlog/common.h>

#include "core/base/result.hpp"

namespace core {

inline constexpr const char* log_file_name = "veyl-launcher.log";
// One previous file ("veyl-launcher.1.log") is kept when the log reaches this size.
inline constexpr std::size_t log_file_max_bytes = std::size_t{1} << 20;

std::filesystem::path log_file_path(const std::filesystem::path& base_dir);
std::filesystem::path previous_log_file_path(const std::filesystem::path& base_dir);

// A sink writing `path`, rotated at `max_bytes` with one previous file kept.
// Fails when the file cannot be opened for appending now (its folder cannot be
// made or written, the name is a folder), without the retries and pauses of
// the logger's own opening. The sink stops writing after its first failure
// (full disk, a rotation the system refuses) instead of failing every record.
Result<spdlog::sink_ptr> open_log_file(const std::filesystem::path& path,
                                       std::size_t max_bytes = log_file_max_bytes);

// A sink that hands records to `inner` until `inner` throws once, then drops
// everything: records go on to the logger's other sinks all the same.
spdlog::sink_ptr stop_after_first_failure(spdlog::sink_ptr inner);

// The last `count` lines of the log of `base_dir`, oldest first, taken from the
// end of the previous file too when the current one is shorter. Fails only
// when neither file can be read.
Result<std::vector<std::string>> read_log_tail(const std::filesystem::path& base_dir, std::size_t count);

}  // namespace core
