#pragma once

// The download phase of a synchronisation: workers take the selected entries in
// manifest order (small files from the batch, see batch_download.hpp) and fetch
// each into its partial, continuing what an earlier
// attempt or run left, with three attempts per file and origin, each failed
// attempt moving on to the next origin, and pauses before an origin is asked again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/sync/download_run.hpp"

namespace core {

// Downloads entries until none is left, an entry fails or the run is cancelled.
void download_worker(DownloadRun& run);

// The attempts of a file after the one the batch made on `failed_on` (npos:
// none), one request at a time. False when the run stops.
bool download_after_batch(DownloadRun& run, RunAgent& own, std::size_t index, std::size_t failed_on);

// The failure of a run whose other files all arrived: the files that could not
// replace the ones in place, the first of them with why.
LauncherError not_placed_error(const std::vector<std::pair<std::string, LauncherError>>& files);

// Whether "bytes N-M/T" continues a partial of `offset` bytes up to the listed size.
bool content_range_fits(const std::optional<std::string>& header, std::uint64_t offset, std::uint64_t size);

}  // namespace core
