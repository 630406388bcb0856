#pragma once

// A large file with an old copy in place: fetch its chunk index, cut the old
// copy with the same chunker, copy the chunks it already holds and fetch the
// others with single ranges on a few connections, assembling the new file in
// order in the entry's partial through the download sink. Nothing is put in
// place before the whole file has passed the size and SHA-256 checks; the old
// copy is only read.
#include <filesystem>
#include <optional>
#include <string>

#include "core/net/download_sink.hpp"
#include "core/net/http.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/download_run.hpp"

namespace core {

enum class DeltaEnd { Done, Cancelled, Fallback };

struct DeltaResult {
    DeltaEnd end = DeltaEnd::Fallback;
    std::string reason;  // why it fell back, for the debug log
};

// Whether `entry` qualifies: at least the run's threshold, with a regular file at `target`.
bool delta_applies(const DownloadRun& run, const ManifestEntry& entry, const std::filesystem::path& target);

// Fallback leaves no partial behind and the progress as if the delta had not
// been tried, apart from the bytes it fetched, which stay counted.
DeltaResult download_delta(DownloadRun& run, HttpAgent& agent, DownloadSink& file, const ManifestEntry& entry,
                           const std::filesystem::path& partial, const std::filesystem::path& target);

}  // namespace core
