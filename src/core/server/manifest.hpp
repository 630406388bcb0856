#pragma once

// The server's list of game files: fetched afresh for every synchronisation run
// and kept in memory for that run only.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/net/http_batch.hpp"
#include "core/server/api_client.hpp"

namespace core {

struct ManifestEntry {
    std::string sha256;  // 64 bytes, ASCII-lower-cased; not checked to be hexadecimal
    std::string path;    // relative to the game folder, "/"-separated, as written in the manifest
    std::uint64_t size = 0;
    std::uint64_t extra = 0;  // third column; validated, otherwise unused

    bool operator==(const ManifestEntry&) const = default;
};

// Bounds on what a broken or hostile server can make the launcher hold, far above
// any real game (whose manifest is a few MiB for some hundred thousand files):
// the decompressed text, and the entries accepted from it. Either one exceeded
// fails the fetch.
inline constexpr std::uint64_t max_manifest_bytes = 256ull << 20;
inline constexpr std::size_t max_manifest_entries = 1'000'000;

// GET {base_url}/api/v1/manifest.gz, gunzipped while it streams, then parsed.
// Only a stall bounds the transfer, never its total duration. Through `over`,
// when given, so that the game files asked for next find its connection open.
// A set `cancel` ends it within about a second with LauncherError::Cancelled.
Result<std::vector<ManifestEntry>> fetch_manifest(ApiClient& client, HttpBatch* over = nullptr,
                                                  const std::atomic<bool>* cancel = nullptr);

// A whole manifest.gz as served (one or more gzip members), read as fetch_manifest
// reads a download: corrupt or truncated gzip and text that is not UTF-8 are Io errors.
Result<std::vector<ManifestEntry>> read_manifest_gz(std::string_view compressed);

// One entry per acceptable line, in order. Malformed lines and lines whose path
// could reach outside the game folder are skipped without a report.
std::vector<ManifestEntry> parse_manifest(std::string_view text);

// Whether a manifest path stays inside the folder it is joined to: relative,
// "/"-separated, no empty, "." or ".." component, and no "\", ":" or NUL anywhere.
bool is_safe_manifest_path(std::string_view path);

// Whether Windows would take a path part for another name: only dots and
// spaces, or a device ("CON", "nul.txt", "COM1", "LPT¹"). Refused on Windows only.
bool is_windows_alias(std::string_view part);

// Whether Windows cannot use a path part as a file name: an alias as above, or
// a character it reserves (< > " | ? *) or a control character. Refused on Windows only.
bool is_unusable_on_windows(std::string_view part);

}  // namespace core
