#include "core/file_io.hpp"

#include <fstream>
#include <iterator>

#include "core/platform.hpp"

namespace core {

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text, FileAccess access) {
    namespace fs = std::filesystem;
    fs::path temp = path;
    temp += ".tmp";
    std::error_code ec;
    fs::remove(temp, ec);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return fail(LauncherError::io(std::error_code(errno, std::generic_category())));
        if (access == FileAccess::OwnerOnly) {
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
    auto renamed = platform::rename_replace(temp, path);
    if (!renamed) {
        fs::remove(temp, ec);
        return renamed;
    }
    return {};
}

}  // namespace core
