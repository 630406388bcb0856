#pragma once

// The checks both platform implementations (platform_posix.cpp,
// platform_windows.cpp) make before they call their system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core::platform {

// Whether the path holds a NUL, which the system's C strings would cut short.
bool contains_nul(const std::filesystem::path& path);

// What start_process refuses before it builds anything: arguments the child
// could not read back as given, and a program or working folder holding a NUL.
Result<void> check_start_request(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir);

// `folder` made absolute, when it names an existing folder: what open_folder shows.
Result<std::filesystem::path> existing_folder(const std::filesystem::path& folder);

#ifdef _WIN32
// UTF-8 text as the wide text Windows' calls take.
std::wstring widen(std::string_view utf8);
#endif

}  // namespace core::platform
