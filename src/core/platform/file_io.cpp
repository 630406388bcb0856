#include "core/platform/file_io.hpp"

#include <cstdint>
#include <system_error>

#include "core/platform/file.hpp"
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

    auto file = platform::File::open_for_reading(path);
    if (!file)
        return fail(file.error());
    std::string text;
    char buffer[16384];
    for (;;) {
        auto n = file->read(buffer, sizeof buffer);
        if (!n)
            return fail(n.error());
        if (*n == 0)
            break;
        text.append(buffer, *n);
    }
    if (text.size() < expected)
        return fail(LauncherError::io("short read (" + std::to_string(text.size()) + " of " +
                                      std::to_string(expected) + " bytes)"));
    return text;
}

namespace {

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
    auto file = platform::File::create(temp, access);
    if (!file)
        return fail(file.error());
    // Flushed before the rename, so a power cut leaves the old file or the new one.
    auto written =
        file->write_all(text).and_then([&] { return file->flush(); }).and_then([&] { return file->close(); });
    if (!written) {
        (void)file->close();  // before the removal: Windows keeps an open file's name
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
