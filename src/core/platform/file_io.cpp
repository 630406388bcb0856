#include "core/platform/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/platform/common.hpp"
#include "core/platform/platform.hpp"

namespace core {

Result<std::string> read_file_text(const std::filesystem::path& path) {
    // The type is checked before opening: a folder opens for reading on Linux and
    // only fails at the first read, and a pipe would block the caller.
    const auto info = platform::target_info(path);
    if (!info)
        return fail(info.error());
    if (info->kind == platform::FileKind::Folder)
        return fail(LauncherError::io(std::make_error_code(std::errc::is_a_directory)));
    if (info->kind != platform::FileKind::Regular)
        return fail(LauncherError::io("not a regular file"));
    const std::uint64_t expected = info->size;

    errno = 0;
#ifdef _WIN32
    std::FILE* file = ::_wfopen(platform::long_path(path).c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file)
        return fail(LauncherError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::string text;
    char buffer[16384];
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
        text.append(buffer, n);
        if (n < sizeof buffer)
            break;
    }
    const bool failed = std::ferror(file) != 0;
    const int err = errno;
    std::fclose(file);
    if (failed)
        return fail(LauncherError::io(std::error_code(err ? err : EIO, std::generic_category())));
    if (text.size() < expected)
        return fail(LauncherError::io("short read (" + std::to_string(text.size()) + " of " +
                                      std::to_string(expected) + " bytes)"));
    return text;
}

namespace {

LauncherError errno_error(int err) {
    return LauncherError::io(std::error_code(err ? err : EIO, std::generic_category()));
}

// Writes all of `text` to a descriptor, flushes it to the disk and closes it.
Result<void> write_flush_close(int fd, std::string_view text) {
    int err = 0;
    while (!text.empty() && err == 0) {
#ifdef _WIN32
        int n = ::_write(fd, text.data(), static_cast<unsigned>(std::min<std::size_t>(text.size(), 1 << 30)));
#else
        ssize_t n = ::write(fd, text.data(), text.size());
#endif
        if (n < 0 && errno != EINTR)
            err = errno ? errno : EIO;
        else if (n > 0)
            text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == 0) {
        if (auto flushed = platform::flush_file(fd); !flushed) {
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
            return flushed;
        }
    }
#ifdef _WIN32
    if (::_close(fd) != 0 && err == 0)
#else
    if (::close(fd) != 0 && err == 0)
#endif
        err = errno ? errno : EIO;
    if (err != 0)
        return fail(errno_error(err));
    return {};
}

// Where a chain of symbolic links ends; `path` itself when it is none.
std::filesystem::path final_target(std::filesystem::path path) {
    namespace fs = std::filesystem;
    // More links than any system follows is a loop: the last one is replaced then.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)) || ec)
            return path;
        fs::path target = fs::read_symlink(path, ec);
        if (ec)
            return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

}  // namespace

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text, FileAccess access,
                               Links links) {
    namespace fs = std::filesystem;
    const fs::path target = links == Links::WriteThrough ? final_target(path) : path;
    fs::path temp = target;
    temp += ".tmp";
    // Created afresh and never through a link, whatever an interrupted earlier write left there.
    auto fd = platform::create_file_for_writing(temp, access == FileAccess::OwnerOnly
                                                          ? platform::NewFileAccess::OwnerOnly
                                                          : platform::NewFileAccess::Normal);
    if (!fd)
        return fail(fd.error());
    // Flushed before the rename, so a power cut leaves the old file or the new one.
    if (auto written = write_flush_close(*fd, text); !written) {
        (void)platform::remove_file(temp);
        return written;
    }
    auto renamed = platform::rename_replace(temp, target);
    if (!renamed) {
        (void)platform::remove_file(temp);
        return renamed;
    }
    return {};
}

}  // namespace core
