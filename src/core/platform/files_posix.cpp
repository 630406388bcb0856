// The download engine's file calls on POSIX: std::filesystem's own, with
// their errors as they come.
#include <system_error>

#include "core/platform/platform.hpp"

namespace core::platform {

namespace fs = std::filesystem;

namespace {

// The symlink case cannot come from target_info, because fs::status follows links.
FileKind kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::regular:
            return FileKind::Regular;
        case fs::file_type::directory:
            return FileKind::Folder;
        case fs::file_type::symlink:
            return FileKind::Link;
        case fs::file_type::not_found:
        case fs::file_type::none:
            return FileKind::Missing;
        default:
            return FileKind::Other;
    }
}

}  // namespace

Result<FileInfo> target_info(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    FileInfo info;
    info.kind = kind_of(status.type());
    if (info.kind == FileKind::Regular) {
        // Only a regular file has its size read; other kinds keep FileInfo's default size.
        info.size = fs::file_size(path, ec);
        if (ec)
            return fail(LauncherError::io(ec));
    }
    return info;
}

Result<void> create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}

Result<void> remove_file(const fs::path& path) {
    std::error_code ec;
    // fs::remove returns false without an error for a missing path, so a missing file counts as
    // removed. A link is removed itself, not its target.
    fs::remove(path, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}

Result<std::uint64_t> free_space(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info space = fs::space(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    // This is the space available to the calling user, which can be less than the total free
    // space.
    return static_cast<std::uint64_t>(space.available);
}

Result<void> for_each_in_folder(const fs::path& folder,
                                const std::function<void(const fs::path& name)>& each) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // increment(ec) ends the loop on the first error. The callback gets each entry's bare name, in
    // no promised order.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        each(it->path().filename());
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}

}  // namespace core::platform
