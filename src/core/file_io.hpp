#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// Reads a whole file; absent when it cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& path);

enum class FileAccess { Normal, OwnerOnly };

// Writes the whole text into a temporary sibling and renames it over `path`, so a
// failure part-way never leaves a truncated file. OwnerOnly creates the file
// readable and writable by its owner alone (POSIX), before any byte is written.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                               FileAccess access = FileAccess::Normal);

}  // namespace core
