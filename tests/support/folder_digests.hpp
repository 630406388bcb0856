#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// Every regular file below `root` by its "/"-separated UTF-8 relative path, with
// its SHA-256 (or "<unreadable>"): what "the same files" and "nothing written" compare.
std::map<std::string, std::string> digests_below(const std::filesystem::path& root);

}  // namespace testsupport
