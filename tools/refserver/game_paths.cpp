/*
 * Decides which manifest paths may be published and maps them to canonical regular files strictly
 * inside the game folder, refusing names that would escape it through links or dot components.
 */
#include "refserver/game_paths.hpp"

#include <algorithm>

#include "core/base/text.hpp"

namespace refserver {

bool is_safe_relative_path(std::string_view relative) {
    if (relative.empty() || !core::is_valid_utf8(relative))
        return false;
    for (char c : relative)
        if (c == '\\' || c == ':' || c == '\0' || c == '\r' || c == '\n')
            return false;
    // Splits on '/' and refuses empty, "." and ".." parts; "a//b", "/a" and "a/" each produce an
    // empty part, so doubled, leading and trailing slashes are all refused.
    std::size_t start = 0;
    for (;;) {
        std::size_t end = relative.find('/', start);
        std::string_view part = relative.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
    // Compares whole components, so root /g does not contain /game/x; when path equals root, p
    // ends at path.end() and the result is false.
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& canonical_root,
                                                    std::string_view relative) {
    if (!is_safe_relative_path(relative))
        return std::nullopt;
    std::error_code ec;
    // canonical follows every link and fails on a missing file, so containment is checked on where
    // the file really lies.
    auto resolved = std::filesystem::canonical(canonical_root / core::path_from_utf8(relative), ec);
    if (ec || !is_within(canonical_root, resolved))
        return std::nullopt;
    if (!std::filesystem::is_regular_file(resolved, ec) || ec)
        return std::nullopt;
    return resolved;
}

}  // namespace refserver
