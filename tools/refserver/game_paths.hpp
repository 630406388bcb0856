#pragma once

// Which relative paths name a game file, and where such a file lives on disk.
#include <filesystem>
#include <optional>
#include <string_view>

namespace refserver {

// A game-file path as the manifest lists it: UTF-8, `/`-separated, not empty, no
// empty, "." or ".." component, and none of `\`, `:`, NUL, CR or LF (which would
// break a manifest line or mean something else on another system).
bool is_safe_relative_path(std::string_view relative);

// True when `path` lies strictly below `root`; both must already be canonical.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// The canonical path of the regular file `relative` names below `canonical_root`,
// following symbolic links; absent when the path is unsafe, missing, not a
// regular file, or resolves to somewhere outside the root.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& canonical_root,
                                                    std::string_view relative);

}  // namespace refserver
