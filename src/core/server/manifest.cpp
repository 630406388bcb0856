/*
 * Fetches the gzip manifest, inflates it under a size bound and turns each well-formed line into a
 * ManifestEntry, dropping any line whose digest, numbers or path fail the checks. fetch_manifest
 * streams the body into Gunzip as it arrives and parses only after the stream ended exactly at a
 * member end; read_manifest_gz does the same for bytes already in memory, and parse_manifest
 * parses plain text without the UTF-8 check or entry limit. Path checks refuse absolute,
 * backslashed, colon and dot parts, and in Windows builds also names Windows would take for other
 * files.
 */
#include "core/server/manifest.hpp"

#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "core/base/text.hpp"
#include "core/net/http_body.hpp"
#include "core/server/server_resources.hpp"

namespace core {

namespace {

constexpr std::size_t inflate_buffer_size = 32 * 1024;

// Streams gzip members into one growing text of at most max_manifest_bytes. A
// gzip file may hold several members one after another; their contents are
// concatenated.
class Gunzip {
  public:
    explicit Gunzip(std::string& out) : m_out(out) {
        // 16 + MAX_WBITS makes zlib expect a gzip header and trailer, with the largest window.
        m_ready = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK;
        if (!m_ready)
            m_error = "cannot initialise the gzip decompressor";
    }
    ~Gunzip() {
        if (m_ready)
            inflateEnd(&m_stream);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;

    // False once the stream is found corrupt or too large; error() then says why.
    bool feed(std::string_view input) {
        if (!m_ready || !m_error.empty())
            return false;
        // zlib's next_in is non-const, hence the cast; inflate only reads the input.
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        m_stream.avail_in = static_cast<uInt>(input.size());
        while (m_stream.avail_in > 0) {
            if (m_member_ended) {
                // More bytes after a complete member: the next member begins.
                inflateReset(&m_stream);
                m_member_ended = false;
            }
            m_stream.next_out = m_buffer;
            m_stream.avail_out = sizeof m_buffer;
            int rc = inflate(&m_stream, Z_NO_FLUSH);
            // Written as a subtraction so the bound cannot overflow; m_out starts empty in both
            // callers and only grows after passing the check.
            const std::size_t produced = sizeof m_buffer - m_stream.avail_out;
            // Checked per buffer, so a gzip bomb stops here instead of inflating on.
            if (produced > max_manifest_bytes - m_out.size()) {
                m_error = "manifest larger than " + std::to_string(max_manifest_bytes >> 20) +
                          " MiB when decompressed";
                return false;
            }
            m_out.append(reinterpret_cast<const char*>(m_buffer), produced);
            // Bytes still in avail_in after a member end belong to the next member, which the
            // reset at the loop's top starts.
            if (rc == Z_STREAM_END) {
                m_member_ended = true;
                m_any_member = true;
                continue;
            }
            // Z_BUF_ERROR with no input left only means this chunk is used up; the next feed
            // continues the member.
            if (rc == Z_OK || (rc == Z_BUF_ERROR && m_stream.avail_in == 0))
                continue;
            if (rc == Z_NEED_DICT)
                m_error = "gzip stream needs a preset dictionary";
            else
                m_error = m_stream.msg ? m_stream.msg : zError(rc);
            return false;
        }
        return true;
    }

    // Whether the input ended exactly at the end of a member.
    bool finish() {
        if (!m_error.empty())
            return false;
        // No complete member, or input stopping inside one, is refused; bytes that began a further
        // member count as unfinished too.
        if (!m_any_member || !m_member_ended) {
            m_error = "unexpected end of file";
            return false;
        }
        return true;
    }

    const std::string& error() const { return m_error; }

  private:
    std::string& m_out;
    z_stream m_stream{};
    bool m_ready = false;
    bool m_member_ended = false;
    bool m_any_member = false;
    std::string m_error;
    // A 32 KiB buffer inside the object, so each Gunzip is large; callers here create it with
    // make_unique.
    unsigned char m_buffer[inflate_buffer_size];
};

// A line is digest, size, a second number and the path, split at the first three spaces; the path
// is all that follows and may hold spaces, e.g. "<digest> 1024 0 data/a b.txt" gives path "data/a
// b.txt". A line that does not fit is skipped, never an error.
void parse_line(std::string_view line, std::vector<ManifestEntry>& out) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (line.empty())
        return;
    std::size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos)
        return;
    std::size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos)
        return;
    std::size_t s3 = line.find(' ', s2 + 1);
    if (s3 == std::string_view::npos)
        return;

    // Lower-casing keeps the length, so the length is checked before copying.
    std::string_view digest = trim(line.substr(0, s1));
    if (digest.size() != 64)
        return;
    auto size = parse_u64(trim(line.substr(s1 + 1, s2 - s1 - 1)));
    if (!size)
        return;
    auto extra = parse_u64(trim(line.substr(s2 + 1, s3 - s2 - 1)));
    if (!extra)
        return;
    // The path is not trimmed, so a trailing space stays part of it and is judged by
    // is_safe_manifest_path.
    std::string_view path = line.substr(s3 + 1);
    if (!is_safe_manifest_path(path))
        return;
    // Lower-casing makes digests written in either case give the same entry.
    out.push_back(ManifestEntry{ascii_lower(digest), std::string(path), *size, *extra});
}

}  // namespace

// Windows drops trailing dots and spaces from a name (so ".. " would name the
// folder above) and opens devices for names such as "CON" or "nul.txt" in any
// folder: such a part would not name a file inside the game folder.
bool is_windows_alias(std::string_view part) {
    // e.g. "..", "...", ". " and " " all count as aliases.
    if (part.find_first_not_of(". ") == std::string_view::npos)
        return true;
    // Devices are matched on the part before the first dot, trailing spaces dropped: "nul.txt"
    // gives "nul", "CON .log" gives "CON".
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    static constexpr std::string_view devices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (std::string_view device : devices)
        if (iequals_ascii(stem, device))
            return true;
    // COM and LPT need at least one character after the three letters, and it must be exactly one
    // entry of numbers, so "lpt" and "com10" do not match.
    if (stem.size() < 4 ||
        !(iequals_ascii(stem.substr(0, 3), "com") || iequals_ascii(stem.substr(0, 3), "lpt")))
        return false;
    // Windows also takes the superscript digits (in UTF-8) for port numbers, and
    // some versions port 0.
    static constexpr std::string_view numbers[] = {"0", "1", "2", "3",        "4",        "5",       "6",
                                                   "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    std::string_view number = stem.substr(3);
    return std::find(std::begin(numbers), std::end(numbers), number) != std::end(numbers);
}

bool is_unusable_on_windows(std::string_view part) {
    for (unsigned char c : part)
        if (c < 0x20 || c == 0x7F ||
            std::string_view("<>\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return true;
    return is_windows_alias(part);
}

bool is_safe_manifest_path(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\')
        return false;
    // The view is three bytes long so NUL is in the set; a colon anywhere also refuses drive forms
    // such as "C:x".
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        // Empty parts catch "a//b" and a trailing "/"; "." and ".." would not name a file below
        // the game folder.
        if (part.empty() || part == "." || part == "..")
            return false;
#ifdef _WIN32
        // These rules apply only in Windows builds, so elsewhere more paths are accepted.
        if (is_unusable_on_windows(part))
            return false;
#endif
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

namespace {

// False as soon as more than `max_entries` lines were accepted.
bool parse_lines(std::string_view text, std::vector<ManifestEntry>& entries, std::size_t max_entries) {
    // A final newline adds no empty line since the loop stops at pos == size; the limit is checked
    // after each line, so with a limit of 2 the third accepted entry returns false.
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        parse_line(text.substr(pos, end - pos), entries);
        if (entries.size() > max_entries)
            return false;
        pos = end + 1;
    }
    return true;
}

// The entries of a decompressed manifest, within the entry limit.
Result<std::vector<ManifestEntry>> manifest_entries(std::string_view text) {
    // One invalid byte fails the whole manifest rather than dropping one line.
    if (!is_valid_utf8(text))
        return fail(LauncherError::io("stream did not contain valid UTF-8"));
    std::vector<ManifestEntry> entries;
    if (!parse_lines(text, entries, max_manifest_entries))
        return fail(
            LauncherError::io("manifest lists more than " + std::to_string(max_manifest_entries) + " files"));
    return entries;
}

}  // namespace

std::vector<ManifestEntry> parse_manifest(std::string_view text) {
    std::vector<ManifestEntry> entries;
    // max_size() puts the limit out of reach, so the return value needs no check.
    parse_lines(text, entries, entries.max_size());
    return entries;
}

Result<std::vector<ManifestEntry>> fetch_manifest(ApiClient& client, HttpBatch* over,
                                                  const std::atomic<bool>* cancel) {
    std::string text;
    // text is declared first, so it outlives the Gunzip that writes into it.
    auto gunzip = std::make_unique<Gunzip>(text);
    std::optional<std::uint16_t> status;
    HttpRequest request{.url = client.base_url() + std::string(manifest_path),
                        .timeout = TimeoutKind::Stall,
                        .cancel = cancel};
    // The head's status decides whether the body is taken; status also records that a head
    // arrived.
    auto on_head = [&](const HttpResponseHead& h) {
        status = h.status;
        return h.status >= 200 && h.status <= 299;
    };
    auto on_chunk = [&](std::string_view chunk) { return gunzip->feed(chunk); };
    auto head = perform_on(over, client.agent(), std::move(request), on_head, on_chunk);
    if (!head) {
        // A decompression failure is reported ahead of the transport error it caused.
        if (!gunzip->error().empty())
            return fail(LauncherError::io(gunzip->error()));
        // has_value() tells broken_body_error whether the head had arrived before the transfer
        // broke.
        return fail(broken_body_error(head.error(), status.has_value()));
    }
    if (head->status < 200 || head->status > 299)
        return fail(LauncherError::server(head->status, "failed to download manifest.gz"));
    // A transfer can end cleanly yet inside a member; finish turns that into an error.
    if (!gunzip->finish())
        return fail(LauncherError::io(gunzip->error()));
    // The decompressor and its buffer are released before parsing; only text is needed from here
    // on.
    gunzip.reset();
    return manifest_entries(text);
}

Result<std::vector<ManifestEntry>> read_manifest_gz(std::string_view compressed) {
    std::string text;
    auto gunzip = std::make_unique<Gunzip>(text);
    // All the input goes in one feed, yet the output bound is still checked per 32 KiB buffer.
    if (!gunzip->feed(compressed) || !gunzip->finish())
        return fail(LauncherError::io(gunzip->error()));
    gunzip.reset();
    return manifest_entries(text);
}

}  // namespace core
