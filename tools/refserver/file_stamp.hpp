#pragma once

// Size and modification time of a file: a cheap way to notice that it changed
// without reading it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace refserver {

struct FileStamp {
    std::uint64_t size = 0;
    std::filesystem::file_time_type mtime{};
    bool operator==(const FileStamp&) const = default;
};

inline std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status))
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::filesystem::file_size(path, ec);
    if (ec)
        return std::nullopt;
    stamp.mtime = std::filesystem::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return stamp;
}

}  // namespace refserver
