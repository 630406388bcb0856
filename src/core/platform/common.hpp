#pragma once

// The checks both platform implementations (platform_posix.cpp,
// platform_windows.cpp) make before they call their system.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace core::platform {

// Whether the path holds a NUL, which the system's C strings would cut short.
bool contains_nul(const std::filesystem::path& path);

// What start_process refuses before it builds anything: arguments the child
// could not read back as given, and a program or working folder holding a NUL.
Result<void> check_start_request(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir);

// `folder` made absolute, when it names an existing folder: what open_folder shows.
Result<std::filesystem::path> existing_folder(const std::filesystem::path& folder);

// `path` in Windows' extended-length form ("\\?\C:\...", "\\?\UNC\server\share\..."),
// which the file calls take past 260 characters whatever the system's long-path
// setting. That form is passed on as it is, so an absolute path is first
// brought to what the system would have made of it: "/" becomes "\", repeated
// separators go, "." and ".." are resolved (never above the drive or the
// share), a segment's single trailing period and the path's trailing periods
// and spaces are dropped. Relative, drive-relative ("C:x"), rooted ("\x"),
// already extended and device paths stay as they are. Pure text, so every
// platform tests it.
std::wstring extended_length_path(std::wstring_view path);

// The name by which the C++ streams (std::ifstream) open `path`: on Windows
// its extended-length form, which the C runtime's _wfopen passes on to the
// system past 260 characters; elsewhere `path` itself.
std::filesystem::path stream_path(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 text as the wide text Windows' calls take.
std::wstring widen(std::string_view utf8);

// A path for Windows' wide file calls (CreateFileW, MoveFileExW, _wfopen, ...):
// the extended-length form of its native text.
std::wstring long_path(const std::filesystem::path& path);

// Whether an open file (a HANDLE) is a regular file of one name: neither a link,
// a junction, a folder nor a file sharing its data with another name.
bool is_plain_handle(void* handle);
#endif

}  // namespace core::platform
