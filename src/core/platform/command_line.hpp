#pragma once

// Command lines of started processes: the argument check both platforms make and
// the Windows quoting, kept apart from the platform sources so that they are
// tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace core {

// Refuses arguments that a process cannot receive intact: a NUL byte ends an
// argument on POSIX systems and the whole command line on Windows, so the
// process would start with less than it was given. The error names the argument
// ("the value of -sid", "argument 3"), never its text: values can be secrets.
Result<void> check_process_arguments(const std::vector<std::string>& args);

// Quotes one argument so that the Microsoft C runtime's parser (CommandLineToArgvW)
// reads it back unchanged: spaces, tabs, quotes and backslashes before quotes.
std::string quote_windows_argument(std::string_view arg);

// Program followed by every argument, each quoted as above, separated by one space.
std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace core
