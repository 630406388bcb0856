/*
 * Reads and writes whole files for the rest of core, reporting every failure as a LauncherError in
 * a Result instead of throwing. read_file_text checks the path's type and size, opens it with the
 * C stdio calls (the wide-character open on Windows) and reads it in 16 KiB pieces.
 * write_file_atomic stages the text in a ".tmp" sibling and hands it to platform::rename_replace.
 * The two functions share no state.
 */
#include "core/file_io.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/platform.hpp"

namespace core {

Result<std::string> read_file_text(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    // The type is checked before opening: a folder opens for reading on Linux and
    // only fails at the first read, and a pipe would block the caller.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    if (fs::is_directory(status))
        return fail(LauncherError::io(std::make_error_code(std::errc::is_a_directory)));
    if (!fs::is_regular_file(status))
        return fail(LauncherError::io("not a regular file"));
    // The size taken here is the floor the read must reach: a file that grows before the read
    // still passes, and one that shrinks fails as a short read.
    const std::uintmax_t expected = fs::file_size(path, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    // errno is cleared so that an open failing without setting a code is reported as EIO, not with
    // a stale value.
    errno = 0;
#ifdef _WIN32
    std::FILE* file = ::_wfopen(path.c_str(), L"rb");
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
        // A piece shorter than the buffer means end of file or an error, and ferror below tells
        // them apart; a 20000-byte file gives 16384 then 3616 bytes and stops.
        if (n < sizeof buffer)
            break;
    }
    const bool failed = std::ferror(file) != 0;
    // errno is taken before fclose, which may change it.
    const int err = errno;
    std::fclose(file);
    if (failed)
        return fail(LauncherError::io(std::error_code(err ? err : EIO, std::generic_category())));
    if (text.size() < expected)
        return fail(LauncherError::io("short read (" + std::to_string(text.size()) + " of " +
                                      std::to_string(expected) + " bytes)"));
    return text;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text, FileAccess access) {
    namespace fs = std::filesystem;
    fs::path temp = path;
    temp += ".tmp";
    std::error_code ec;
    // An interrupted earlier write may have left its temporary file behind.
    fs::remove(temp, ec);
    {
        // The stream lives in this block so that it is closed, with its bytes handed to the
        // system, before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(LauncherError::io(std::error_code(errno, std::generic_category())));
        if (access == FileAccess::OwnerOnly) {
            // Permissions are replaced while the file is still empty, so the text is written only
            // after the file is owner-only.
            fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                            ec);
            if (ec) {
                out.close();
                fs::remove(temp, ec);
                return fail(LauncherError::io(ec));
            }
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            int err = errno;
            out.close();
            fs::remove(temp, ec);
            return fail(LauncherError::io(std::error_code(err ? err : EIO, std::generic_category())));
        }
    }
    // On failure the temporary file is removed and the platform's error is returned as it came.
    auto renamed = platform::rename_replace(temp, path);
    if (!renamed) {
        fs::remove(temp, ec);
        return renamed;
    }
    return {};
}

}  // namespace core
