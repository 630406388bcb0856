#pragma once

#include <string>
#include <vector>

namespace testsupport {

// How the Microsoft C runtime splits a command line into argv (the rules of
// its parse_command_line): the program name ends at the next quote if it
// starts with one, else at the first blank, with no escapes; then for each
// argument, 2n backslashes before a quote give n backslashes and the quote
// toggles quoting, 2n+1 give n backslashes and a literal quote, "" inside
// quotes gives a literal quote, other backslashes are literal, and an
// unquoted space or tab ends the argument. A NUL byte ends the line.
std::vector<std::string> split_like_msvcrt(const std::string& line);

}  // namespace testsupport
