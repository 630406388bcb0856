/*
 * Streams a download into a temporary file through a 256 KiB buffer, hashing and counting each
 * piece, then checks size and digest and renames the file onto its target. A fresh download calls
 * open_new; a resumed one calls prepare_resume, which feeds the bytes already on disk into the
 * digest, then open_after, which cuts the file back to that offset and continues there. write,
 * close, verify and put_in_place follow in that order; abandon, also run by the destructor, drops
 * whatever is still buffered.
 */
#include "core/net/download_sink.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/common.hpp"
#include "core/platform/platform.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Pieces arrive in a few KiB; gathering them saves most of the write calls.
constexpr std::size_t buffer_size = 256 * 1024;
constexpr std::size_t leading_size = 16;

// Feeds the first `length` bytes of a file into `sha`.
Result<void> hash_prefix(const fs::path& path, std::uint64_t length, Sha256& sha) {
    std::ifstream in(platform::stream_path(path), std::ios::binary);
    std::vector<char> buffer(65536);
    // Reads 64 KiB at a time until the length is spent or the stream ends; a short file leaves a
    // remainder and fails: asking 100000 bytes of a 70000-byte file stops with 30000 left.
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

void remove_quietly(const fs::path& path) {
    (void)platform::remove_file(path);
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
    // On failure the partly fed digest is dropped and m_resumed stays 0.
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
    auto file = platform::File::create(temp);
    if (!file)
        return fail(file.error());
    adopt(std::move(*file));
    return {};
}

Result<void> DownloadSink::open_after(const fs::path& temp) {
    auto file = platform::File::open_existing(temp);
    if (!file)
        return fail(file.error());
    const auto offset = m_resumed;
    if (auto placed = file->resize_and_seek(offset); !placed)
        return placed;
    adopt(std::move(*file));
    // adopt set the size to 0, so the resumed offset is restored after it.
    m_size = offset;
    return {};
}

void DownloadSink::adopt(platform::File file) {
    m_file = std::move(file);
    if (!m_buffer)
        m_buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    m_used = 0;
    m_size = 0;
    m_leading.clear();
    // An existing digest is kept, so bytes hashed by prepare_resume stay counted.
    if (!m_sha)
        m_sha = std::make_unique<Sha256>();
}

Result<void> DownloadSink::write(std::string_view piece) {
    // Subtracting the clamped size avoids unsigned wrap: with a limit of 100 and 90 bytes so far,
    // a 20-byte piece fails reporting 110; once the limit is reached, any non-empty piece fails.
    if (m_limit && piece.size() > *m_limit - std::min(m_size, *m_limit))
        return fail(size_mismatch(m_name, *m_limit, m_size + piece.size()));
    // Flushing first keeps bytes in order; a piece of 256 KiB or more then goes straight to the
    // file, because by then the buffer is empty.
    if (m_used + piece.size() > buffer_size) {
        if (auto flushed = flush(); !flushed)
            return flushed;
    }
    if (piece.size() >= buffer_size) {
        if (auto written = m_file.write_all(piece); !written)
            return written;
    } else {
        std::memcpy(m_buffer.get() + m_used, piece.data(), piece.size());
        m_used += piece.size();
    }
    // leading() fills up to 16 bytes, taking from this piece only as many as are still missing.
    if (m_leading.size() < leading_size)
        m_leading.append(piece.substr(0, leading_size - m_leading.size()));
    m_sha->update(piece);
    m_size += piece.size();
    return {};
}

Result<void> DownloadSink::close() {
    if (!m_file.is_open())
        return {};
    auto flushed = flush();
#ifdef _WIN32
    constexpr bool file_system_flush = false;
#else
    constexpr bool file_system_flush = true;
#endif
    // Outside Windows, FileSystem durability skips the per-file flush; on Windows every file is
    // flushed. The file is closed even after a failed flush, and a flush error is returned ahead
    // of a close error.
    if (flushed && !(m_durability == Durability::FileSystem && file_system_flush))
        flushed = m_file.flush();
    auto closed = m_file.close();
    return flushed ? closed : flushed;
}

void DownloadSink::abandon() {
    (void)m_file.close();
    m_used = 0;
}

Result<void> DownloadSink::verify(std::optional<std::uint64_t> size, std::string_view sha256) {
    // Without a digest in progress, the digest of no bytes is compared; the reset makes a second
    // verify do the same.
    std::string digest = m_sha ? m_sha->finish_hex() : Sha256().finish_hex();
    m_sha.reset();
    if (size && m_size != *size)
        return fail(size_mismatch(m_name, *size, m_size));
    // Lengths are compared first; the comparison ignores letter case.
    if (digest.size() != sha256.size() || !iequals_ascii(digest, sha256))
        return fail(LauncherError::verification(
            m_name, "sha256 mismatch (expected " + std::string(sha256) + ", got " + digest + ")"));
    return {};
}

Result<void> DownloadSink::put_in_place(const fs::path& temp, const fs::path& target) {
    if (auto renamed = platform::rename_replace(temp, target); !renamed) {
        // Some systems refuse to rename onto an existing file: remove it and try
        // once more. A directory in the way is not removed, so that fails.
        const platform::FileKind kind = platform::file_info(target).kind;
        if (kind == platform::FileKind::Missing || kind == platform::FileKind::Folder)
            return renamed;
        // A file another program holds cannot be removed either; the rename's
        // error is the one that says so.
        if (auto removed = platform::remove_file(target); !removed)
            return renamed;
        return platform::rename_replace(temp, target);
    }
    return {};
}

Result<void> DownloadSink::flush() {
    auto written = m_file.write_all({m_buffer.get(), m_used});
    // The buffer is emptied even when the write fails, so those bytes never reach the file.
    m_used = 0;
    return written;
}

}  // namespace core
