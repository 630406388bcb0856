/*
 * Caches the digest of one launcher file and rehashes only when its size or modification time
 * changes; a mutex serialises lookups, so a second caller after a change finds the new stamp
 * already hashed.
 */
#include "refserver/launcher_file.hpp"

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "refserver/log.hpp"

namespace refserver {

Expected<std::unique_ptr<LauncherFile>> LauncherFile::open(const std::filesystem::path& file) {
    std::unique_ptr<LauncherFile> launcher(new LauncherFile());
    launcher->m_path = file;
    // Opening fails unless a first lookup can stamp and hash the file; later lookups may still
    // find it gone.
    if (!launcher->current())
        return failure("launcher file cannot be read: " + core::path_to_text(file));
    return launcher;
}

std::optional<LauncherBuild> LauncherFile::current() {
    std::lock_guard lock(m_mutex);
    auto stamp = stamp_of(m_path);
    // A missing file drops the cached build, so a restored file is hashed afresh.
    if (!stamp) {
        m_build.reset();
        return std::nullopt;
    }
    if (m_build && m_build->stamp == *stamp)
        return m_build;
    auto digest = core::sha256_file_hex(m_path);
    if (!digest) {
        log_line("launcher file cannot be read: " + digest.error().display());
        m_build.reset();
        return std::nullopt;
    }
    m_build = LauncherBuild{m_path, *stamp, *digest};
    return m_build;
}

}  // namespace refserver
