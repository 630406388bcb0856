#pragma once

#include <string_view>

namespace refserver {

// One line on standard error for the operator. Standard output is kept for the
// "listening on" line that scripts read.
void log_line(std::string_view line);

}  // namespace refserver
