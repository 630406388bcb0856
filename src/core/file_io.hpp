#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// Reads a whole regular file. Anything else (a folder, a pipe), a read error or
// fewer bytes than the file's size is LauncherError::Io; nothing throws.
Result<std::string> read_file_text(const std::filesystem::path& path);

enum class FileAccess { Normal, OwnerOnly };

// Writes the whole text into a temporary sibling ("<name>.tmp") and renames it
// over `path`, so a failure part-way never leaves a truncated file. A temporary
// file left by an earlier, interrupted write is removed first. OwnerOnly creates
// the file readable and writable by its owner alone (POSIX), before any byte is
// written.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                               FileAccess access = FileAccess::Normal);

}  // namespace core
