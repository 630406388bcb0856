#pragma once

// What the standard library lacks, one implementation per operating system
// (platform_posix.cpp, platform_windows.cpp).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace core::platform {

// Full path of the running executable.
Result<std::filesystem::path> current_executable_path();

std::uint32_t current_process_id();

// Starts `program` with `args` (not including the program itself) in `working_dir`,
// inheriting the standard handles and the environment. No shell is involved.
// Returns the new process's id; the caller keeps no handle of it.
Result<std::uint32_t> start_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir);

// Renames `from` onto `to`, replacing an existing file at `to`.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace core::platform
