#include "core/net/download_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/common.hpp"
#include "core/platform/platform.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace core {

namespace fs = std::filesystem;

namespace {

// Pieces arrive in a few KiB; gathering them saves most of the write calls.
constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::size_t leading_size = 16;

LauncherError errno_error(int err) {
    return LauncherError::io(std::error_code(err ? err : EIO, std::generic_category()));
}

// Feeds the first `length` bytes of a file into `sha`.
Result<void> hash_prefix(const fs::path& path, std::uint64_t length, Sha256& sha) {
    std::ifstream in(platform::stream_path(path), std::ios::binary);
    std::vector<char> buffer(65536);
    while (length > 0 && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(length, buffer.size())));
        std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        sha.update(buffer.data(), static_cast<std::size_t>(got));
        length -= static_cast<std::uint64_t>(got);
    }
    if (length != 0)
        return fail(LauncherError::io("cannot read the partial download " + path_to_text(path)));
    return {};
}

}  // namespace

Result<void> remove_file_only(const fs::path& path) {
#ifdef _WIN32
    int rc = ::_wunlink(platform::long_path(path).c_str());
#else
    int rc = ::unlink(path.c_str());
#endif
    if (rc != 0)
        return fail(errno_error(errno));
    return {};
}

void remove_quietly(const fs::path& path) {
    (void)remove_file_only(path);
}

LauncherError size_mismatch(const std::string& name, std::uint64_t expected, std::uint64_t got) {
    return LauncherError::verification(
        name, "size mismatch (expected " + std::to_string(expected) + ", got " + std::to_string(got) + ")");
}

DownloadSink::DownloadSink(std::string name, Durability durability)
    : m_name(std::move(name)), m_durability(durability) {}

DownloadSink::~DownloadSink() {
    abandon();
}

Result<void> DownloadSink::prepare_resume(const fs::path& temp, std::uint64_t offset) {
    m_sha = std::make_unique<Sha256>();
    m_resumed = 0;
    if (auto hashed = hash_prefix(temp, offset, *m_sha); !hashed) {
        m_sha.reset();
        return hashed;
    }
    m_resumed = offset;
    m_size = offset;
    return {};
}

Result<void> DownloadSink::open_new(const fs::path& temp) {
    m_sha = std::make_unique<Sha256>();
    m_resumed = 0;
    auto fd = platform::create_file_for_writing(temp);
    if (!fd)
        return fail(fd.error());
    return adopt(*fd);
}

Result<void> DownloadSink::open_after(const fs::path& temp) {
    auto fd = platform::open_file_for_writing(temp);
    if (!fd)
        return fail(fd.error());
    const auto offset = m_resumed;
#ifdef _WIN32
    bool placed = ::_chsize_s(*fd, static_cast<__int64>(offset)) == 0 &&
                  ::_lseeki64(*fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
    bool placed = ::ftruncate(*fd, static_cast<off_t>(offset)) == 0 &&
                  ::lseek(*fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
    if (!placed) {
        int err = errno;
        m_fd = *fd;
        close_descriptor();
        return fail(errno_error(err));
    }
    if (auto adopted = adopt(*fd); !adopted)
        return adopted;
    m_size = offset;
    return {};
}

Result<void> DownloadSink::adopt(int fd) {
    m_fd = fd;
    if (!m_buffer)
        m_buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    m_used = 0;
    m_size = 0;
    m_leading.clear();
    if (!m_sha)
        m_sha = std::make_unique<Sha256>();
    return {};
}

Result<void> DownloadSink::write(std::string_view piece) {
    if (m_limit && piece.size() > *m_limit - std::min(m_size, *m_limit))
        return fail(size_mismatch(m_name, *m_limit, m_size + piece.size()));
    if (m_used + piece.size() > buffer_size) {
        if (auto flushed = flush(); !flushed)
            return flushed;
    }
    if (piece.size() >= buffer_size) {
        if (auto written = write_all(piece); !written)
            return written;
    } else {
        std::memcpy(m_buffer.get() + m_used, piece.data(), piece.size());
        m_used += piece.size();
    }
    if (m_leading.size() < leading_size)
        m_leading.append(piece.substr(0, leading_size - m_leading.size()));
    m_sha->update(piece);
    m_size += piece.size();
    return {};
}

Result<void> DownloadSink::close() {
    if (m_fd < 0)
        return {};
    auto flushed = flush();
#ifdef _WIN32
    constexpr bool file_system_flush = false;
#else
    constexpr bool file_system_flush = true;
#endif
    if (flushed && !(m_durability == Durability::FileSystem && file_system_flush))
        flushed = platform::flush_file(m_fd);
    int err = close_descriptor();
    if (!flushed)
        return flushed;
    if (err != 0)
        return fail(errno_error(err));
    return {};
}

void DownloadSink::abandon() {
    close_descriptor();
    m_used = 0;
}

Result<void> DownloadSink::verify(std::optional<std::uint64_t> size, std::string_view sha256) {
    std::string digest = m_sha ? m_sha->finish_hex() : Sha256().finish_hex();
    m_sha.reset();
    if (size && m_size != *size)
        return fail(size_mismatch(m_name, *size, m_size));
    if (digest.size() != sha256.size() || !iequals_ascii(digest, sha256))
        return fail(LauncherError::verification(
            m_name, "sha256 mismatch (expected " + std::string(sha256) + ", got " + digest + ")"));
    return {};
}

Result<void> DownloadSink::put_in_place(const fs::path& temp, const fs::path& target) {
    if (auto renamed = platform::rename_replace(temp, target); !renamed) {
        // Some systems refuse to rename onto an existing file: remove it and try
        // once more. A directory in the way is not removed, so that fails.
        if (platform::file_info(target).kind == platform::FileKind::Missing)
            return renamed;
        // A file another program holds cannot be removed either; the rename's
        // error is the one that says so.
        if (auto removed = remove_file_only(target); !removed)
            return renamed;
        return platform::rename_replace(temp, target);
    }
    return {};
}

Result<void> DownloadSink::flush() {
    auto written = write_all({m_buffer.get(), m_used});
    m_used = 0;
    return written;
}

Result<void> DownloadSink::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
        int n =
            ::_write(m_fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
#else
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
#endif
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno_error(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Returns the errno of a failed close, else 0.
int DownloadSink::close_descriptor() {
    if (m_fd < 0)
        return 0;
#ifdef _WIN32
    int rc = ::_close(m_fd);
#else
    int rc = ::close(m_fd);
#endif
    m_fd = -1;
    return rc != 0 ? errno : 0;
}

}  // namespace core
