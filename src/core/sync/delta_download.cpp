#include "core/sync/delta_download.hpp"

#include <spdlog/spdlog.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/net/http_body.hpp"
#include "core/platform/common.hpp"
#include "core/platform/platform.hpp"
#include "core/sync/chunk_index.hpp"
#include "core/sync/delta_plan.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Connections fetching one file's ranges, and how many ranges each may hold
// ahead of the assembly (at most 4 MiB each).
constexpr unsigned fetch_connections = 4;
constexpr std::size_t ranges_ahead_per_connection = 2;
constexpr std::chrono::milliseconds cancel_poll{50};

void credit(DownloadRun& run, std::uint64_t bytes) {
    run.progress.bytes_downloaded.fetch_add(bytes, std::memory_order_relaxed);
    run.transferred.fetch_add(bytes, std::memory_order_relaxed);
}

// "bytes first-last/total" exactly.
bool range_answer_is(const std::optional<std::string>& header, std::uint64_t first, std::uint64_t last,
                     std::uint64_t total) {
    if (!header)
        return false;
    return trim(*header) ==
           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

// The index of `entry`, fetched from beside the file; its bytes count as fetched.
std::optional<ChunkIndex> fetch_index(DownloadRun& run, HttpAgent& agent, const ManifestEntry& entry,
                                      std::string& reason) {
    const std::uint64_t cap = max_chunk_index_bytes(entry.size);
    auto read = read_capped_body(
        nullptr, agent,
        HttpRequest{.url = origin_file_url(run, run.origins.preferred(),
                                           entry.path + std::string(chunk_index_suffix)),
                    .timeout = TimeoutKind::Stall,
                    .limited = true,
                    .cancel = &run.cancel},
        {.bytes = cap,
         .too_large = LauncherError::io("index too long"),
         .reads = [](std::uint16_t status) { return status == 200; },
         .broken = BrokenBody::Transport,
         .watch = [&](std::string_view piece) {
             run.transferred.fetch_add(piece.size(), std::memory_order_relaxed);
             return !run.cancel.load(std::memory_order_relaxed);
         }});
    const std::string body = read ? std::move(read->bytes) : std::string();
    run.progress.bytes_to_download.fetch_add(body.size());
    run.progress.bytes_downloaded.fetch_add(body.size());
    if (!read || read->status != 200) {
        reason = read ? "index status " + std::to_string(read->status) : read.error().display();
        return std::nullopt;
    }
    auto index = decode_chunk_index(body);
    if (!index) {
        reason = index.error().display();
        return std::nullopt;
    }
    if (index->file_size != entry.size || !iequals_ascii(index->file_sha256, entry.sha256)) {
        reason = "index describes another file";
        return std::nullopt;
    }
    return std::move(*index);
}

// Checks the assembled partial and renames it onto the target.
std::string finish_file(DownloadSink& file, const ManifestEntry& entry, const fs::path& partial,
                        const fs::path& target) {
    if (auto closed = file.close(); !closed)
        return closed.error().display();
    if (auto verified = file.verify(entry.size, entry.sha256); !verified)
        return verified.error().display();
    if (auto placed = DownloadSink::put_in_place(partial, target); !placed)
        return placed.error().display();
    return {};
}

// What the assembly and the connections share. Ranges are taken in file order;
// a connection waits while it is too far ahead of the assembly, so memory stays
// bounded by the window.
struct DeltaShared {
    DownloadRun& run;
    const ManifestEntry& entry;
    const ChunkIndex& index;
    const DeltaPlan& plan;
    std::string url;
    const fs::path& partial;
    const fs::path& target;
    // The partial already holds the new file's first `kept` bytes; `plan`
    // fetches only what lies beyond them.
    std::uint64_t kept = 0;
    std::size_t window = 1;

    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> fetched{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> bytes;  // per fetch, until written
    std::vector<char> ready;
    std::size_t consumed = 0;
    bool stop = false;
    std::atomic<bool> stopping{false};  // `stop`, read without the lock by transfers
    std::string failure;
    bool released = false;  // the assembly has let go of the partial
    std::atomic<bool> whole_done{false};

    void fail(std::string why) {
        std::lock_guard lock(mutex);
        if (!stop) {
            stop = true;
            stopping = true;
            failure = std::move(why);
        }
        changed.notify_all();
    }
    // Stops the assembly and waits until it has let go of the partial; false
    // when something else stopped it first or the run was cancelled.
    bool take_over() {
        std::unique_lock lock(mutex);
        if (stop)
            return false;
        stop = true;
        stopping = true;
        failure = "a range was answered with the whole file";
        changed.notify_all();
        while (!released)
            if (changed.wait_for(lock, cancel_poll) == std::cv_status::timeout && cancelled())
                return false;
        return true;
    }
    bool cancelled() const { return run.cancel.load(std::memory_order_relaxed); }
};

// A 200 to a range request is the whole file: the connection that got it takes
// the partial over once the assembly has let go of it and streams the body there.
struct WholeAnswer {
    explicit WholeAnswer(DeltaShared& shared) : s(shared) {}

    DeltaShared& s;
    DownloadSink sink;
    bool taken = false;

    bool begin(const HttpResponseHead& h) {
        if (auto length = h.content_length(); (length && *length != s.entry.size) || !s.take_over())
            return false;
        sink.rename(s.entry.path);
        sink.limit(s.entry.size);
        taken = static_cast<bool>(sink.open_new(s.partial));
        return taken;
    }
    bool write(std::string_view piece) {
        if (!sink.write(piece))
            return false;
        s.fetched.fetch_add(piece.size(), std::memory_order_relaxed);
        credit(s.run, piece.size());
        return !s.cancelled();
    }
    std::string finish(bool transferred) {
        std::string why =
            !transferred ? "the whole answer broke off" : finish_file(sink, s.entry, s.partial, s.target);
        if (!why.empty()) {
            sink.abandon();
            remove_quietly(s.partial);
        }
        s.whole_done = why.empty();
        return why.empty() ? "a range was answered with the whole file" : why;
    }
};

// Fetches one range into `out`; returns why it cannot be used, empty when it can.
std::string fetch_range(DeltaShared& s, HttpAgent& agent, const DeltaFetch& f, std::string& out) {
    const std::uint64_t last = f.offset + f.length - 1;
    HttpRequest request{
        .url = s.url, .timeout = TimeoutKind::Stall, .limited = true, .cancel = &s.run.cancel};
    request.headers.emplace_back("Range", "bytes=" + std::to_string(f.offset) + "-" + std::to_string(last));
    std::string bad;
    WholeAnswer whole(s);
    out.clear();
    out.reserve(f.length);
    auto head = agent.perform(
        request,
        [&](const HttpResponseHead& h) {
            if (h.status == 200) {
                if (!whole.begin(h))
                    bad = "a whole answer that cannot be used";
                return whole.taken;
            }
            if (h.status != 206 ||
                !range_answer_is(h.headers.get("content-range"), f.offset, last, s.entry.size))
                bad = "range answered with status " + std::to_string(h.status);
            else if (auto length = h.content_length(); length && *length != f.length)
                bad = "range of another length";
            return bad.empty();
        },
        [&](std::string_view piece) {
            if (whole.taken)
                return whole.write(piece);
            if (piece.size() > f.length - out.size()) {
                bad = "range longer than asked";
                return false;
            }
            out.append(piece);
            s.fetched.fetch_add(piece.size(), std::memory_order_relaxed);
            credit(s.run, piece.size());
            return !s.cancelled() && !s.stopping.load(std::memory_order_relaxed);
        });
    if (whole.taken)
        return whole.finish(head.has_value() && !s.cancelled());
    if (!bad.empty() || s.cancelled() || s.stopping)
        return bad.empty() ? "cancelled" : bad;
    if (!head)
        return head.error().display();
    if (out.size() != f.length)
        return "range shorter than asked";
    for (std::size_t i = f.first_chunk; i < f.end_chunk; ++i) {
        const std::size_t at = s.plan.chunk_offset[i] - f.offset;
        if (chunk_digest(std::string_view(out).substr(at, s.index.chunks[i].length)) !=
            s.index.chunks[i].digest)
            return "wrong bytes in a range";
    }
    return {};
}

// One connection: takes the next range, waiting while too far ahead of the assembly.
void fetch_ranges(DeltaShared& s) {
    HttpAgent agent(s.run.timeouts);
    std::string data;
    for (;;) {
        const std::size_t k = s.next.fetch_add(1);
        if (k >= s.plan.fetches.size())
            return;
        {
            std::unique_lock lock(s.mutex);
            while (!s.stop && k >= s.consumed + s.window)
                if (s.changed.wait_for(lock, cancel_poll) == std::cv_status::timeout && s.cancelled())
                    return;
            if (s.stop)
                return;
        }
        if (std::string why = fetch_range(s, agent, s.plan.fetches[k], data); !why.empty())
            return s.fail(std::move(why));
        std::lock_guard lock(s.mutex);
        s.bytes[k] = std::move(data);
        s.ready[k] = 1;
        s.changed.notify_all();
    }
}

// Waits for fetch k and takes its bytes; empty optional when the delta stopped.
std::optional<std::string> take_fetch(DeltaShared& s, std::size_t k) {
    std::unique_lock lock(s.mutex);
    while (!s.stop && !s.ready[k])
        if (s.changed.wait_for(lock, cancel_poll) == std::cv_status::timeout && s.cancelled())
            return std::nullopt;
    if (!s.ready[k])
        return std::nullopt;
    std::string out = std::move(s.bytes[k]);
    s.bytes[k] = std::string();
    s.consumed = k + 1;
    s.changed.notify_all();
    return out;
}

// Writes the part of `bytes` (at `at` in the new file) that lies beyond what the partial kept.
Result<void> write_after(DownloadSink& file, std::string_view bytes, std::uint64_t at, std::uint64_t kept) {
    if (at + bytes.size() <= kept)
        return {};
    return file.write(bytes.substr(at >= kept ? 0 : static_cast<std::size_t>(kept - at)));
}

// Writes the new file in order after the kept bytes: chunks of the old copy and fetched ranges.
// Returns why it stopped, empty when the whole file was written.
std::string assemble(DeltaShared& s, DownloadSink& file, const fs::path& old_path) {
    std::ifstream old(platform::stream_path(old_path), std::ios::binary);
    if (!old)
        return "cannot read the old copy";
    std::vector<char> buffer(chunk_max_size);
    std::size_t k = 0;
    for (std::size_t i = 0; i < s.index.chunks.size(); ++i) {
        const std::uint32_t length = s.index.chunks[i].length;
        if (s.plan.chunk_offset[i] + length <= s.kept)
            continue;
        if (s.cancelled())
            return "cancelled";
        if (k < s.plan.fetches.size() && s.plan.fetches[k].first_chunk == i) {
            auto data = take_fetch(s, k);
            if (!data)
                return "cancelled";
            if (auto written = write_after(file, *data, s.plan.fetches[k].offset, s.kept); !written)
                return written.error().display();
            i = s.plan.fetches[k++].end_chunk - 1;
            continue;
        }
        old.seekg(static_cast<std::streamoff>(s.plan.old_offset[i]));
        if (!old.read(buffer.data(), length))
            return "cannot read the old copy";
        if (auto written =
                write_after(file, std::string_view(buffer.data(), length), s.plan.chunk_offset[i], s.kept);
            !written)
            return written.error().display();
    }
    return {};
}

// Runs the connections beside the assembly; returns why it stopped, empty on success.
std::string fetch_and_assemble(DeltaShared& s, DownloadSink& file, const fs::path& target) {
    const unsigned connections =
        static_cast<unsigned>(std::min<std::size_t>(fetch_connections, s.plan.fetches.size()));
    s.window = std::max<std::size_t>(1, connections * ranges_ahead_per_connection);
    s.bytes.resize(s.plan.fetches.size());
    s.ready.assign(s.plan.fetches.size(), 0);
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < connections; ++c) {
        try {
            threads.emplace_back([&s] { fetch_ranges(s); });
        } catch (const std::system_error&) {
            break;
        }
    }
    std::string why =
        threads.empty() && connections > 0 ? "no thread for the ranges" : assemble(s, file, target);
    if (!why.empty())
        file.abandon();  // a connection with the whole file may take the partial over now
    {
        std::lock_guard lock(s.mutex);
        s.released = !why.empty();
        s.stopping = true;
        if (why.empty() && s.stop)
            why = s.failure;
        if (!why.empty() && s.failure.empty() && !s.stop)
            s.failure = why;
        s.stop = true;
        s.changed.notify_all();
    }
    for (auto& t : threads)
        t.join();
    if (why == "cancelled" && !s.failure.empty() && s.failure != "cancelled")
        why = s.failure;
    return why;
}

}  // namespace

bool delta_applies(const DownloadRun& run, const ManifestEntry& entry, const fs::path& target) {
    if (entry.size < run.delta_threshold)
        return false;
    const auto info = platform::target_info(target);
    return info && info->kind == platform::FileKind::Regular && info->size > 0;
}

namespace {

// The chunks of the old copy, or why they cannot be had.
std::optional<std::vector<FileChunk>> chunk_old_copy(DownloadRun& run, const fs::path& target,
                                                     std::string& reason) {
    std::vector<FileChunk> chunks;
    auto scanned = chunk_file(
        target, [&](const FileChunk& c) { chunks.push_back(c); }, nullptr, &run.cancel);
    if (!scanned) {
        reason = scanned.error().display();
        return std::nullopt;
    }
    return chunks;
}

// `discard` removes the partial; before the delta has touched it, a whole
// download may still continue it.
DeltaResult fall_back(DownloadRun& run, DownloadSink& file, const fs::path& partial, std::string reason,
                      bool discard = true) {
    file.abandon();
    if (discard)
        remove_quietly(partial);
    if (run.cancel.load())
        return {DeltaEnd::Cancelled, std::move(reason)};
    spdlog::debug("delta download falls back to the whole file: {}", reason);
    return {DeltaEnd::Fallback, std::move(reason)};
}

// Continues a partial that may hold the new file's start (an assembly or a whole
// download cut short), else starts it afresh; returns the bytes kept. A kept
// start that is not the new file's fails the final digest check.
Result<std::uint64_t> open_partial(DownloadSink& file, const ManifestEntry& entry, const fs::path& partial) {
    file.rename(entry.path);
    file.limit(entry.size);
    const std::uint64_t kept = usable_partial_size(partial, entry.size);
    if (kept > 0 && file.prepare_resume(partial, kept) && file.open_after(partial))
        return kept;
    if (auto opened = file.open_new(partial); !opened)
        return fail(opened.error());
    return 0;
}

}  // namespace

DeltaResult download_delta(DownloadRun& run, HttpAgent& agent, DownloadSink& file, const ManifestEntry& entry,
                           const fs::path& partial, const fs::path& target) {
    std::string reason;
    auto index = fetch_index(run, agent, entry, reason);
    if (!index)
        return fall_back(run, file, partial, reason, false);
    auto old_chunks = chunk_old_copy(run, target, reason);
    if (!old_chunks)
        return fall_back(run, file, partial, reason, false);
    const DeltaPlan plan = plan_delta(*index, *old_chunks);
    if (plan.fetch_bytes == entry.size)
        return fall_back(run, file, partial, "the old copy shares no chunk", false);
    auto kept = open_partial(file, entry, partial);
    if (!kept)
        return fall_back(run, file, partial, kept.error().display());

    // A partial may end anywhere, even inside a range of many chunks.
    const DeltaPlan rest = plan_after(plan, *kept);
    DeltaShared shared{
        run,     entry,  *index, rest, origin_file_url(run, run.origins.preferred(), entry.path),
        partial, target, *kept};
    const std::uint64_t planned = rest.fetch_bytes;
    // Only the ranges still to fetch count towards the bar; a fallback puts the rest back.
    run.progress.bytes_to_download.fetch_sub(entry.size - planned);
    std::string why = fetch_and_assemble(shared, file, target);
    const std::uint64_t fetched = shared.fetched.load();
    if (shared.whole_done) {
        // The bar counts the whole answer instead of the ranges planned.
        if (fetched >= planned)
            run.progress.bytes_to_download.fetch_add(fetched - planned);
        else
            run.progress.bytes_to_download.fetch_sub(planned - fetched);
        return {DeltaEnd::Done, {}};
    }
    if (why.empty())
        why = finish_file(file, entry, partial, target);
    if (!why.empty()) {
        // The whole download that follows counts the full size on top of the ranges already fetched.
        run.progress.bytes_to_download.fetch_add(entry.size - planned + fetched);
        return fall_back(run, file, partial, why);
    }
    return {DeltaEnd::Done, {}};
}

}  // namespace core
