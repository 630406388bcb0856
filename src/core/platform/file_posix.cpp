// File on POSIX: a descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/platform/file.hpp"

namespace core::platform {

LauncherError system_error(int code) {
    return LauncherError::io(std::error_code(code ? code : EIO, std::generic_category()));
}

LauncherError last_system_error() {
    return system_error(errno);
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        m_handle = std::exchange(other.m_handle, none);
    }
    return *this;
}

File::~File() {
    (void)close();
}

Result<File> File::create(const std::filesystem::path& path, FileAccess access) {
    const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, mode);
    // Something is there: removed (which also parts a hard link from the file
    // it shares data with, and a link from its target), then created once more.
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(last_system_error());
        fd = ::open(path.c_str(), flags, mode);
    }
    if (fd < 0)
        return fail(last_system_error());
    return File(fd);
}

Result<File> File::open_existing(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(last_system_error());
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return fail(LauncherError::io("not a plain file (a link or a file of several names)"));
    // Non-blocking was only for the open (a pipe must not hang it); writes to a file never block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return file;
}

Result<File> File::open_for_reading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(last_system_error());
    return File(fd);
}

Result<void> File::write_all(std::string_view bytes) {
    const int fd = static_cast<int>(m_handle);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_system_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> File::read(char* into, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(m_handle), into, size);
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(last_system_error());
    }
}

Result<void> File::resize_and_seek(std::uint64_t size) {
    const int fd = static_cast<int>(m_handle);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || ::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0)
        return fail(last_system_error());
    return {};
}

Result<void> File::flush() {
    while (::fsync(static_cast<int>(m_handle)) != 0) {
        if (errno != EINTR)
            return fail(last_system_error());
    }
    return {};
}

Result<void> File::close() {
    if (!is_open())
        return {};
    // Never retried, even on EINTR: Linux has let go of the descriptor by then,
    // and another thread may already hold its number.
    const int rc = ::close(static_cast<int>(std::exchange(m_handle, none)));
    if (rc != 0)
        return fail(last_system_error());
    return {};
}

}  // namespace core::platform
