/*
 * Walks a folder tree and maps each regular file's relative path to the hex SHA-256 of its
 * contents, so two trees, or one tree at two moments, can be compared as plain maps.
 */
#include "support/folder_digests.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"

namespace testsupport {

std::map<std::string, std::string> digests_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        // UTF-8 on every system, where string() would use Windows' ANSI code page.
        std::string relative = core::path_to_text(entry.path().lexically_relative(root));
        // Backslashes become "/" so Windows and POSIX runs give the same keys, e.g. "a\b.txt"
        // becomes "a/b.txt".
        std::replace(relative.begin(), relative.end(), '\\', '/');
        out[relative] = core::sha256_file_hex(entry.path()).value_or("<unreadable>");
    }
    return out;
}

}  // namespace testsupport
