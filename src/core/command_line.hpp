#pragma once

// Windows command-line quoting, kept apart from the Windows source so that it is
// tested on every platform.
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Quotes one argument so that the Microsoft C runtime's parser (CommandLineToArgvW)
// reads it back unchanged: spaces, tabs, quotes and backslashes before quotes.
std::string quote_windows_argument(std::string_view arg);

// Program followed by every argument, each quoted as above, separated by one space.
std::string build_windows_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace core
