#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/platform/file.hpp"

namespace core {

// Reads a whole regular file. Anything else (a folder, a pipe), a read error or
// fewer bytes than the file's size is LauncherError::Io; nothing throws.
Result<std::string> read_file_text(const std::filesystem::path& path);

using platform::FileAccess;

// What a symbolic link at the path means: Replace puts a file in the link's
// place; WriteThrough replaces the file the link (chain) ends at, in that file's
// folder, so the link keeps working and no old copy stays behind at its target.
enum class Links { Replace, WriteThrough };

// Writes the whole text into a temporary sibling ("<name>.tmp") and renames it
// over `path`, so a failure part-way never leaves a truncated file. The
// temporary file is created afresh, never through a link, whatever an earlier,
// interrupted write left there. OwnerOnly creates the file readable and
// writable by its owner alone (POSIX), before any byte is written.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                               FileAccess access = FileAccess::Normal, Links links = Links::Replace);

}  // namespace core
