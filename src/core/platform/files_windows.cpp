// The download engine's file calls on Windows: the wide calls on the
// extended-length form of every path (long_path), so that a game folder past
// 260 characters works whatever the system's long-path setting.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

#include "core/platform/common.hpp"
#include "core/platform/file.hpp"
#include "core/platform/platform.hpp"

namespace core::platform {

namespace fs = std::filesystem;

namespace {

// Sharing everything means that these queries never block, nor are blocked by, other handles to
// the same file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_folder(const std::wstring& name) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_missing(DWORD code) {
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

// Closes what CreateFileW or FindFirstFileExW opened, on every way out.
struct FileHandle {
    HANDLE handle;
    // The close function is chosen with the handle, because a search handle must be closed by
    // FindClose, not CloseHandle.
    BOOL (*close)(HANDLE);
    ~FileHandle() {
        if (handle != INVALID_HANDLE_VALUE)
            close(handle);
    }
};

BOOL close_handle(HANDLE handle) {
    return ::CloseHandle(handle);
}

BOOL close_find(HANDLE handle) {
    return ::FindClose(handle);
}

}  // namespace

Result<FileInfo> target_info(const fs::path& path) {
    // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows links and junctions.
    const FileHandle file{::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
                          close_handle};
    if (file.handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    BY_HANDLE_FILE_INFORMATION data{};
    // FILE_FLAG_BACKUP_SEMANTICS is what lets the open above succeed on a folder as well as on a
    // file.
    if (!::GetFileInformationByHandle(file.handle, &data))
        return fail(last_system_error());
    FileInfo info;
    // Anything that is not a folder is reported as Regular. A missing path never reaches here,
    // because CreateFileW has already failed on it.
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Folder : FileKind::Regular;
    if (info.kind == FileKind::Regular)
        info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return info;
}

Result<void> create_folders(const fs::path& folder) {
    if (folder.empty())
        return fail(LauncherError::io(std::make_error_code(std::errc::invalid_argument)));
    const std::wstring name = long_path(folder);
    if (is_folder(name))
        return {};
    // Up to the root, or to the first folder of a relative path.
    const fs::path parent = folder.parent_path();
    // The recursion stops at a root, which has no relative part, or at a relative path's first
    // folder. For example, for "C:\a\b" it makes "C:\a", then "C:\a\b".
    if (!parent.empty() && parent != folder && parent.has_relative_path())
        if (auto made = create_folders(parent); !made)
            return made;
    if (::CreateDirectoryW(name.c_str(), nullptr))
        return {};
    // The error is read at once, before is_folder can make a call that overwrites it.
    const DWORD code = ::GetLastError();
    // Another worker may have made it meanwhile.
    if (code == ERROR_ALREADY_EXISTS && is_folder(name))
        return {};
    return fail(system_error(static_cast<int>(code)));
}

Result<void> remove_file(const fs::path& path) {
    const std::wstring name = long_path(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = ::GetLastError();
        // A missing file or folder counts as already removed, as on POSIX.
        return is_missing(code) ? Result<void>{} : fail(system_error(static_cast<int>(code)));
    }
    // A junction or a link to a folder is removed as a folder; its target stays.
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(name.c_str())
                                                                 : ::DeleteFileW(name.c_str());
    if (!removed)
        return fail(last_system_error());
    return {};
}

Result<std::uint64_t> free_space(const fs::path& folder) {
    std::wstring name = long_path(folder);
    // A trailing backslash is added, because GetDiskFreeSpaceExW takes a folder name ending in
    // one.
    if (!name.empty() && name.back() != L'\\')
        name += L'\\';
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr))
        return fail(last_system_error());
    // This is the first output, the bytes available to the calling user, which may be fewer than
    // the disk's total free bytes.
    return static_cast<std::uint64_t>(available.QuadPart);
}

Result<void> for_each_in_folder(const fs::path& folder,
                                const std::function<void(const fs::path& name)>& each) {
    std::wstring pattern = long_path(folder);
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    const FileHandle find{
        ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0),
        close_find};
    if (find.handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    do {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..")
            each(fs::path(name));
    } while (::FindNextFileW(find.handle, &data));
    // The loop ends when FindNextFileW fails. Only ERROR_NO_MORE_FILES means the listing ended
    // normally; any other code is returned as an error.
    if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES)
        return fail(system_error(static_cast<int>(code)));
    return {};
}

}  // namespace core::platform
