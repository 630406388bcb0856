#pragma once

// A stand-in game folder for trying the launcher against the reference server:
// nested data files of deterministic content plus the sample client.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "refserver/expected.hpp"

namespace refserver {

struct SampleGameSummary {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};

// Writes the sample files (about `total_bytes` in all) into `folder`, replacing
// files of the same names, and copies `client` in as tho_client.exe. Equal
// arguments always give byte-for-byte equal files.
Expected<SampleGameSummary> write_sample_game(const std::filesystem::path& folder, std::uint64_t total_bytes,
                                              const std::filesystem::path& client);

}  // namespace refserver
