#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A complete gzip stream (one member) holding `bytes`.
std::string gzip(std::string_view bytes);

}  // namespace testsupport
