// File on Windows: a HANDLE from CreateFileW on the extended-length path, so
// that a game folder past 260 characters works whatever the system's setting.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/text.hpp"
#include "core/platform/acl_windows.hpp"
#include "core/platform/common.hpp"
#include "core/platform/file.hpp"

namespace core::platform {

// A zero code becomes the generic EIO, as on POSIX. Any other code keeps the system category, so
// its message is Windows' own text for that code.
LauncherError system_error(int code) {
    if (code == 0)
        return LauncherError::io(std::error_code(EIO, std::generic_category()));
    return LauncherError::io(std::error_code(code, std::system_category()));
}

LauncherError last_system_error() {
    return system_error(static_cast<int>(::GetLastError()));
}

namespace {

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

std::intptr_t native_of(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

// Removes a link or junction itself (its target stays as it is) or a file, so
// that CREATE_NEW makes a file of its own.
void clear_the_way(const std::wstring& name) {
    // Removal failures are ignored here. A plain folder, or anything that could not be removed,
    // makes CREATE_NEW fail afterwards instead of being opened.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        ::RemoveDirectoryW(name.c_str());
    else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        ::DeleteFileW(name.c_str());
}

}  // namespace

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
    const std::wstring name = long_path(path);
    // The clearing comes before CREATE_NEW. If something appears in between, the create fails
    // rather than writing into it, and FILE_FLAG_OPEN_REPARSE_POINT keeps a link from being
    // followed.
    clear_the_way(name);
    const bool owner_only = access == FileAccess::OwnerOnly;
    // WRITE_DAC is asked for only for OwnerOnly, so that restrict_to_current_user can change the
    // access list through this same handle.
    const DWORD rights = GENERIC_WRITE | (owner_only ? WRITE_DAC : 0);
    // Other handles may read or delete, but not write, while the file is open.
    HANDLE handle = ::CreateFileW(name.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    File file(native_of(handle));
    // Set while the file is still empty; the rename into place keeps the list.
    // The folder's permissions still guard the file when this fails (a file
    // system without access lists), so it is said, not fatal.
    if (owner_only) {
        if (auto restricted = restrict_to_current_user(handle); !restricted)
            spdlog::warn("could not restrict {} to the current user: {}", path_to_text(path),
                         restricted.error().display());
    }
    return file;
}

Result<File> File::open_existing(const std::filesystem::path& path) {
    HANDLE handle =
        ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    // The handle is wrapped before the check, so a refused file is closed when this returns.
    File file(native_of(handle));
    if (!is_plain_handle(handle))
        return fail(LauncherError::io("not a plain file (a link or a file of several names)"));
    return file;
}

Result<File> File::open_for_reading(const std::filesystem::path& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT, links are followed. Sharing everything means other
    // readers and writers neither block this open nor are blocked by it.
    HANDLE handle = ::CreateFileW(long_path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    return File(native_of(handle));
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // Each call is capped at 1 GiB so that the size fits a DWORD. For example, 3 GiB is
        // written in three calls.
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        // A zero-byte write counts as a failure, so the loop cannot spin. If no error is set then,
        // system_error turns the 0 into EIO.
        if (!::WriteFile(handle_of(m_handle), bytes.data(), size, &written, nullptr) || written == 0)
            return fail(last_system_error());
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::size_t> File::read(char* into, std::size_t size) {
    DWORD got = 0;
    // This uses the same cap, so a larger request returns a short count and the caller reads
    // again.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle_of(m_handle), into, want, &got, nullptr))
        return fail(last_system_error());
    return static_cast<std::size_t>(got);
}

Result<void> File::resize_and_seek(std::uint64_t size) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(size);
    // Unlike on POSIX, the pointer is moved first: SetEndOfFile cuts or extends the file at the
    // pointer, which then stays at `size` for the next write.
    if (!::SetFilePointerEx(handle_of(m_handle), position, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_of(m_handle)))
        return fail(last_system_error());
    return {};
}

Result<void> File::flush() {
    if (!::FlushFileBuffers(handle_of(m_handle)))
        return fail(last_system_error());
    return {};
}

Result<void> File::close() {
    if (!is_open())
        return {};
    // The handle is marked closed before CloseHandle runs, so a failed close is never retried by
    // the destructor.
    if (!::CloseHandle(handle_of(std::exchange(m_handle, none))))
        return fail(last_system_error());
    return {};
}

}  // namespace core::platform
