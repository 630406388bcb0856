#pragma once

#include <string>
#include <string_view>

namespace refserver {

// A complete gzip stream (RFC 1952) of `data`, with no file name and a zero
// time stamp, so equal input gives equal bytes.
std::string gzip_compress(std::string_view data);

}  // namespace refserver
