#pragma once

// Small files asked for many at a time. One thread keeps 200 requests in
// flight on a server that multiplexes them over HTTP/2 and holds each answer in
// memory; the download workers check its digest and place it. A server that
// answers over HTTP/1.1 gets the rest from the workers, one request each. An answer that is not the file
// counts as a failed attempt on its origin, and the file goes the one-request way from its next attempt on,
// so the attempts a file gets and their pauses stay as they are.
#include <cstdint>
#include <vector>

#include "core/sync/batch_queue.hpp"
#include "core/sync/game_download.hpp"

namespace core {

// Files up to this size are asked for in the batch: their answers are held whole.
inline constexpr std::uint64_t batch_max_file_size = 256 * 1024;
// Requests in flight on a multiplexing server. Each connection carries as
// many as the server allows (nginx: 128), beyond that the batch opens more.
inline constexpr unsigned batch_streams = 200;
// Requests in flight on a TLS origin before the first answer shows the protocol
// (at most one per worker): they wait for the first connection to learn whether
// it multiplexes, so a multiplexing server is not kept waiting a round trip.
inline constexpr unsigned batch_first_requests = 6;
// Bytes of answers in flight or waiting for a worker.
inline constexpr std::uint64_t batch_max_held_bytes = 32ull * 1024 * 1024;

// Splits the selected entries: those the batch fetches (small, whole, one per
// file name) and those the workers fetch one request at a time.
void split_for_batch(DownloadRun& run, std::vector<std::size_t>& batched);

// Fetches `batched` into `queue` until all are answered or the run is cancelled.
// Files it asked for in vain go to `retries`; those with a partial to continue
// go to `queue` unasked. Closes both queues when it returns.
void fetch_batch(DownloadRun& run, const std::vector<std::size_t>& batched, BatchQueue& queue,
                 BatchQueue& retries, unsigned connections);

// The further attempts of the files in `retries`, one request at a time, until
// the queue is closed and empty or the run stops. A lane of its own, so that a
// failing file ends the run without waiting for a worker busy with a large one.
void retry_batch(DownloadRun& run, BatchQueue& retries);

}  // namespace core
