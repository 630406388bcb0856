#pragma once

// An open file the launcher owns: a POSIX descriptor or a Windows HANDLE, closed
// once, by whoever holds it last. The one write loop and the one way a failed
// system call becomes a LauncherError live here too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/base/result.hpp"

namespace core::platform {

// The failure of a system call: `code` is an errno value on POSIX and a
// GetLastError() value on Windows (0 reads as a failure without a reason).
LauncherError system_error(int code);
// The same for the calling thread's last failed call.
LauncherError last_system_error();

enum class FileAccess { Normal, OwnerOnly };

class File {
  public:
    File() = default;  // no file
    File(File&& other) noexcept : m_handle(std::exchange(other.m_handle, none)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Closes without a word: a caller that needs to know whether the last
    // bytes reached the file calls close().
    ~File();

    // Creates `path` afresh for writing. Whatever is there and is not a folder
    // (a file, a symbolic link, a junction, a file sharing its data with another
    // name) is removed first, and the new file is created exclusively without
    // following links: the bytes written never land in a file elsewhere.
    // OwnerOnly: readable and writable by the owner alone (POSIX mode 0600; on
    // Windows a protected access list for the current user, a warning when the
    // file system refuses it).
    static Result<File> create(const std::filesystem::path& path, FileAccess access = FileAccess::Normal);
    // Opens an existing file for writing, only when it is a regular file of one
    // name: a link, a junction or a hard link is refused.
    static Result<File> open_existing(const std::filesystem::path& path);
    // Opens a file for reading, following links.
    static Result<File> open_for_reading(const std::filesystem::path& path);

    bool is_open() const { return m_handle != none; }

    // Writes all of `bytes`, however few each system call takes.
    Result<void> write_all(std::string_view bytes);
    // Reads up to `size` bytes; 0 at the end of the file.
    Result<std::size_t> read(char* into, std::size_t size);
    // Cuts or extends the file to `size` bytes and writes on from there.
    Result<void> resize_and_seek(std::uint64_t size);
    // Writes the file's data through to the disk (fsync; FlushFileBuffers on Windows).
    Result<void> flush();
    // Closes the file; fails when the system reports that the last bytes were lost.
    Result<void> close();

  private:
    // A descriptor on POSIX, a HANDLE on Windows; -1 is neither (INVALID_HANDLE_VALUE).
    using Native = std::intptr_t;
    static constexpr Native none = -1;
    explicit File(Native handle) : m_handle(handle) {}

    Native m_handle = none;
};

}  // namespace core::platform
