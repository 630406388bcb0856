#pragma once

// The one way a download reaches the disk, for game files and launcher builds:
// a temporary file beside its target, created afresh or continued but never
// written through a link, hashed and counted as the pieces arrive, capped at
// the size the file may have, checked for size and digest, and only then put in
// place. A bad download never replaces a good file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/platform/file.hpp"
#include "core/platform/sha256.hpp"

namespace core {

// platform::remove_file, for clean-ups whose failure changes nothing.
void remove_quietly(const std::filesystem::path& path);

// When a finished download's data must be on the disk: Now flushes the file as
// it is closed; FileSystem leaves it to one flush of the whole file system after
// many files (where the system has one; elsewhere each file is flushed as Now).
enum class Durability { Now, FileSystem };

class DownloadSink {
  public:
    // `name` is what size and digest errors name: the manifest path, the build's file.
    explicit DownloadSink(std::string name = {}, Durability durability = Durability::Now);
    ~DownloadSink();
    DownloadSink(const DownloadSink&) = delete;
    DownloadSink& operator=(const DownloadSink&) = delete;

    void rename(std::string name) { m_name = std::move(name); }
    // Pieces beyond `size` bytes in all fail the write with a size mismatch and
    // are not written, so a server cannot fill the disk through one file.
    void limit(std::uint64_t size) { m_limit = size; }

    // Hashes the first `offset` bytes of an existing temporary file, before
    // asking for the rest; open_after() then continues it. Fails when they
    // cannot be read.
    Result<void> prepare_resume(const std::filesystem::path& temp, std::uint64_t offset);
    // Starts the temporary file afresh (a prepared resume is dropped).
    Result<void> open_new(const std::filesystem::path& temp);
    // Continues the temporary file after the prepared bytes.
    Result<void> open_after(const std::filesystem::path& temp);

    // Writes, hashes and counts one piece. A size mismatch past the limit is a
    // Verification error; a write failure an Io error.
    Result<void> write(std::string_view piece);
    // Bytes of the file so far, the resumed ones included.
    std::uint64_t size() const { return m_size; }
    // The first bytes of the file received in this download (up to 16).
    std::string_view leading() const { return m_leading; }
    bool is_open() const { return m_file.is_open(); }

    // Writes what is buffered and closes the file (flushed to the disk as the
    // durability says).
    Result<void> close();
    // Closes the file without writing what is buffered.
    void abandon();

    // After close(): the size (when given) and the digest must match.
    Result<void> verify(std::optional<std::uint64_t> size, std::string_view sha256);
    // Renames the checked file onto `target`, replacing a file there (removing
    // it first where the system refuses); a folder in the way fails.
    static Result<void> put_in_place(const std::filesystem::path& temp, const std::filesystem::path& target);

  private:
    void adopt(platform::File file);
    Result<void> flush();

    std::string m_name;
    Durability m_durability;
    std::optional<std::uint64_t> m_limit;
    std::unique_ptr<Sha256> m_sha;
    std::uint64_t m_size = 0;
    std::uint64_t m_resumed = 0;  // prepared by prepare_resume
    std::string m_leading;
    platform::File m_file;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
};

LauncherError size_mismatch(const std::string& name, std::uint64_t expected, std::uint64_t got);

}  // namespace core
