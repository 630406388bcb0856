#pragma once

// The folder nginx and `serve` publish from, as `qv-refserver publish` keeps it:
//
//   current  -> releases/release-N   the release served now (a symbolic link)
//   previous -> releases/release-M   the one before it, for a rollback
//   releases/release-N/files/        the game files and their chunk indexes
//   releases/release-N/manifest.gz   and manifest.gz.minisig (release N: seq=N)
//   staging/                         the next release, waiting for its signature
//
// A release folder is never changed once it is in releases/; a switch renames a
// new link over the old one, so a reader resolves either release whole.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refserver/expected.hpp"
#include "refserver/release_signing.hpp"

namespace refserver {

struct ServedRelease {
    std::filesystem::path folder;       // absolute
    std::optional<ReleaseStamp> stamp;  // from its signature's trusted comment
};

class ServedRoot {
  public:
    explicit ServedRoot(std::filesystem::path root) : m_root(std::move(root)) {}

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path releases() const { return m_root / "releases"; }
    std::filesystem::path staging() const { return m_root / "staging"; }
    std::filesystem::path current_link() const { return m_root / "current"; }
    std::filesystem::path previous_link() const { return m_root / "previous"; }
    std::filesystem::path release_folder(std::uint64_t seq) const;

    // The release folder a link names; absent when there is no such link.
    std::optional<ServedRelease> current() const { return linked(current_link()); }
    std::optional<ServedRelease> previous() const { return linked(previous_link()); }
    // Every folder in releases/.
    std::vector<ServedRelease> all_releases() const;

    // Points `link` at a folder in releases/ with one rename, so that it never
    // is missing or half made.
    Expected<void> point(const std::filesystem::path& link, const std::filesystem::path& release) const;
    // Removes the release folders neither link names.
    void remove_unlinked() const;

  private:
    std::optional<ServedRelease> linked(const std::filesystem::path& link) const;
    std::filesystem::path m_root;
};

// Held for the whole of a publish or a rollback, so two of them never
// interleave their renames. POSIX advisory lock on "{root}/.publish.lock".
class PublishLock {
  public:
    static Expected<PublishLock> take(const std::filesystem::path& root);
    PublishLock(PublishLock&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    PublishLock& operator=(PublishLock&&) = delete;
    PublishLock(const PublishLock&) = delete;
    ~PublishLock();

  private:
    explicit PublishLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace refserver
