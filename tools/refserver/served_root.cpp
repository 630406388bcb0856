/*
 * Reads and changes the served root's layout on disk. A link is resolved by reading its target,
 * with a relative target taken against the root, and is described by the stamp in that release's
 * signature. point makes a new link beside the old one and renames it over, and remove_unlinked
 * deletes release folders that neither link names. PublishLock holds an exclusive flock on a file
 * in the root for as long as the object lives.
 */
#include "refserver/served_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/release/release_signature.hpp"
#include "refserver/log.hpp"

namespace refserver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view release_prefix = "release-";

// The stamp stays absent when the signature is missing, over core::max_signature_bytes,
// unreadable, or lacks a seq and an expiry.
ServedRelease describe(const fs::path& folder) {
    ServedRelease release{folder, std::nullopt};
    std::error_code ec;
    const fs::path signature = folder / "manifest.gz.minisig";
    // When the file is missing, ec is set and the !ec test refuses it. The size cap keeps a huge
    // file from being read into memory.
    if (fs::file_size(signature, ec) <= core::max_signature_bytes && !ec)
        if (auto text = core::read_file_text(signature))
            release.stamp = read_release_stamp(*text);
    return release;
}

}  // namespace

fs::path ServedRoot::release_folder(std::uint64_t seq) const {
    return releases() / (std::string(release_prefix) + std::to_string(seq));
}

std::optional<ServedRelease> ServedRoot::linked(const fs::path& link) const {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec)))
        return std::nullopt;
    fs::path target = fs::read_symlink(link, ec);
    if (ec)
        return std::nullopt;
    // Both this path and all_releases' paths are normalized, so remove_unlinked can compare
    // folders as plain paths.
    return describe((target.is_absolute() ? target : m_root / target).lexically_normal());
}

std::vector<ServedRelease> ServedRoot::all_releases() const {
    std::vector<ServedRelease> found;
    std::error_code ec;
    // Iteration stops at the first error and keeps what it found so far; a missing releases/ gives
    // an empty list. Symbolic links inside releases/ are skipped.
    for (fs::directory_iterator it(releases(), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            found.push_back(describe(it->path().lexically_normal()));
    return found;
}

Expected<void> ServedRoot::point(const fs::path& link, const fs::path& release) const {
    // Relative, so the served root can move or be mounted elsewhere.
    const fs::path target = release.lexically_relative(m_root);
    fs::path fresh = link;
    fresh += ".new";
    std::error_code ec;
    // A leftover ".new" link from a failed earlier run is removed first, since create_symlink
    // fails when the name exists.
    fs::remove(fresh, ec);
    fs::create_symlink(target, fresh, ec);
    // A rename over an existing link replaces it in one step, so readers see the old target or the
    // new one.
    if (!ec)
        fs::rename(fresh, link, ec);
    if (ec) {
        fs::remove(fresh, ec);
        return failure("cannot point " + core::path_to_text(link) + " at " + core::path_to_text(target) +
                       ": " + ec.message());
    }
    return {};
}

void ServedRoot::remove_unlinked() const {
    // A missing link maps to an empty path, which no release folder equals.
    auto kept = [](const std::optional<ServedRelease>& r) { return r ? r->folder : fs::path(); };
    const fs::path current_folder = kept(current()), previous_folder = kept(previous());
    for (const ServedRelease& release : all_releases()) {
        if (release.folder == current_folder || release.folder == previous_folder)
            continue;
        // A reader that opened a file in it keeps reading it; only the names go.
        std::error_code ec;
        fs::remove_all(release.folder, ec);
        if (ec)
            log_line("cannot remove " + core::path_to_text(release.folder) + ": " + ec.message());
    }
}

Expected<PublishLock> PublishLock::take(const fs::path& root) {
    const fs::path file = root / ".publish.lock";
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure("cannot open " + core::path_to_text(file) + ": " + std::strerror(errno));
    // Wrapped before flock so that a refused lock still closes the descriptor in the destructor.
    PublishLock lock(fd);
    // LOCK_NB makes a second publish fail at once instead of waiting; the lock ends when the
    // descriptor is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return failure("another publish is running on " + core::path_to_text(root));
    return lock;
}

PublishLock::~PublishLock() {
    // A moved-from lock holds -1 and closes nothing.
    if (m_fd >= 0)
        ::close(m_fd);
}

}  // namespace refserver
