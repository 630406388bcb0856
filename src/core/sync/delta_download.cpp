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

// How a step of the delta ended. Stopped: the run was cancelled, or another
// part of the delta stopped first and holds the reason to tell.
enum class StepEnd { Ok, Stopped, Failed };

struct DeltaOutcome {
    StepEnd end = StepEnd::Ok;
    std::string reason;  // for the debug log

    static DeltaOutcome ok() { return {}; }
    static DeltaOutcome stopped() { return {StepEnd::Stopped, "cancelled"}; }
    static DeltaOutcome failed(std::string why) { return {StepEnd::Failed, std::move(why)}; }
    bool is_ok() const { return end == StepEnd::Ok; }
};

// Stops the ranges whether the whole answer arrived right or not; the whole
// answer itself tells download_delta which.
DeltaOutcome whole_file_answered() {
    return DeltaOutcome::failed("a range was answered with the whole file");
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
DeltaOutcome fetch_index(DownloadRun& run, HttpAgent& agent, const ManifestEntry& entry, ChunkIndex& index) {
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
             run.bytes.received(piece.size());
             return !run.cancel.load(std::memory_order_relaxed);
         }});
    const std::string body = read ? std::move(read->bytes) : std::string();
    run.bytes.credit_unplanned(body.size());
    if (!read || read->status != 200)
        return DeltaOutcome::failed(read ? "index status " + std::to_string(read->status)
                                         : read.error().display());
    auto decoded = decode_chunk_index(body);
    if (!decoded)
        return DeltaOutcome::failed(decoded.error().display());
    if (decoded->file_size != entry.size || !iequals_ascii(decoded->file_sha256, entry.sha256))
        return DeltaOutcome::failed("index describes another file");
    index = std::move(*decoded);
    return DeltaOutcome::ok();
}

// Checks the assembled partial and renames it onto the target.
DeltaOutcome finish_file(DownloadSink& file, const ManifestEntry& entry, const fs::path& partial,
                         const fs::path& target) {
    if (auto closed = file.close(); !closed)
        return DeltaOutcome::failed(closed.error().display());
    if (auto verified = file.verify(entry.size, entry.sha256); !verified)
        return DeltaOutcome::failed(verified.error().display());
    if (auto placed = DownloadSink::put_in_place(partial, target); !placed)
        return DeltaOutcome::failed(placed.error().display());
    return DeltaOutcome::ok();
}

// What the assembly and the connections share. Ranges are taken in file order;
// a connection waits while it is too far ahead of the assembly, so memory stays
// bounded by the window.
struct DeltaShared {
    DownloadRun& run;
    DeltaCount& count;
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
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> bytes;  // per fetch, until written
    std::vector<char> ready;
    std::size_t consumed = 0;
    bool stop = false;
    std::atomic<bool> stopping{false};  // `stop`, read without the lock by transfers
    DeltaOutcome failure;               // what stopped it first; Ok until then
    bool released = false;              // the assembly has let go of the partial
    std::atomic<bool> whole_done{false};

    void fail(DeltaOutcome why) {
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
        failure = whole_file_answered();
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
        s.count.arrived(piece.size());
        return !s.cancelled();
    }
    DeltaOutcome finish(bool transferred) {
        DeltaOutcome why = !transferred ? DeltaOutcome::failed("the whole answer broke off")
                                        : finish_file(sink, s.entry, s.partial, s.target);
        if (!why.is_ok()) {
            sink.abandon();
            remove_quietly(s.partial);
        }
        s.whole_done = why.is_ok();
        return why.is_ok() ? whole_file_answered() : why;
    }
};

// Whether each chunk of fetch `f` in `bytes` has the digest the index gives it.
bool chunks_match(const DeltaShared& s, const DeltaFetch& f, std::string_view bytes) {
    for (std::size_t i = f.first_chunk; i < f.end_chunk; ++i) {
        const std::size_t at = s.plan.chunk_offset[i] - f.offset;
        if (chunk_digest(bytes.substr(at, s.index.chunks[i].length)) != s.index.chunks[i].digest)
            return false;
    }
    return true;
}

// The answer to one range request: a 206 with exactly the bytes asked for, or
// a 200 with the whole file, which the WholeAnswer takes over.
struct RangeAnswer {
    RangeAnswer(DeltaShared& shared, const DeltaFetch& fetch, std::string& bytes)
        : s(shared), f(fetch), out(bytes), whole(shared) {}

    DeltaShared& s;
    const DeltaFetch& f;
    std::string& out;
    WholeAnswer whole;
    DeltaOutcome bad;  // why the answer cannot be used, once that shows

    std::uint64_t last() const { return f.offset + f.length - 1; }

    bool on_head(const HttpResponseHead& h) {
        if (h.status == 200) {
            if (!whole.begin(h))
                bad = DeltaOutcome::failed("a whole answer that cannot be used");
            return whole.taken;
        }
        if (h.status != 206 ||
            !range_answer_is(h.headers.get("content-range"), f.offset, last(), s.entry.size))
            bad = DeltaOutcome::failed("range answered with status " + std::to_string(h.status));
        else if (auto length = h.content_length(); length && *length != f.length)
            bad = DeltaOutcome::failed("range of another length");
        return bad.is_ok();
    }

    bool on_piece(std::string_view piece) {
        if (whole.taken)
            return whole.write(piece);
        if (piece.size() > f.length - out.size()) {
            bad = DeltaOutcome::failed("range longer than asked");
            return false;
        }
        out.append(piece);
        s.count.arrived(piece.size());
        return !s.cancelled() && !s.stopping.load(std::memory_order_relaxed);
    }

    DeltaOutcome finish(const Result<HttpResponseHead>& head) {
        if (whole.taken)
            return whole.finish(head.has_value() && !s.cancelled());
        if (!bad.is_ok())
            return bad;
        if (s.cancelled() || s.stopping)
            return DeltaOutcome::stopped();
        if (!head)
            return DeltaOutcome::failed(head.error().display());
        if (out.size() != f.length)
            return DeltaOutcome::failed("range shorter than asked");
        if (!chunks_match(s, f, out))
            return DeltaOutcome::failed("wrong bytes in a range");
        return DeltaOutcome::ok();
    }
};

// Fetches one range into `out`, or says why it cannot be used.
DeltaOutcome fetch_range(DeltaShared& s, HttpAgent& agent, const DeltaFetch& f, std::string& out) {
    HttpRequest request{
        .url = s.url, .timeout = TimeoutKind::Stall, .limited = true, .cancel = &s.run.cancel};
    request.headers.emplace_back(
        "Range", "bytes=" + std::to_string(f.offset) + "-" + std::to_string(f.offset + f.length - 1));
    RangeAnswer answer(s, f, out);
    out.clear();
    out.reserve(f.length);
    auto head = agent.perform(
        request, [&](const HttpResponseHead& h) { return answer.on_head(h); },
        [&](std::string_view piece) { return answer.on_piece(piece); });
    return answer.finish(head);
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
        if (DeltaOutcome why = fetch_range(s, agent, s.plan.fetches[k], data); !why.is_ok())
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
DeltaOutcome assemble(DeltaShared& s, DownloadSink& file, const fs::path& old_path) {
    std::ifstream old(platform::stream_path(old_path), std::ios::binary);
    if (!old)
        return DeltaOutcome::failed("cannot read the old copy");
    std::vector<char> buffer(chunk_max_size);
    std::size_t k = 0;
    for (std::size_t i = 0; i < s.index.chunks.size(); ++i) {
        const std::uint32_t length = s.index.chunks[i].length;
        if (s.plan.chunk_offset[i] + length <= s.kept)
            continue;
        if (s.cancelled())
            return DeltaOutcome::stopped();
        if (k < s.plan.fetches.size() && s.plan.fetches[k].first_chunk == i) {
            auto data = take_fetch(s, k);
            if (!data)
                return DeltaOutcome::stopped();
            if (auto written = write_after(file, *data, s.plan.fetches[k].offset, s.kept); !written)
                return DeltaOutcome::failed(written.error().display());
            i = s.plan.fetches[k++].end_chunk - 1;
            continue;
        }
        old.seekg(static_cast<std::streamoff>(s.plan.old_offset[i]));
        if (!old.read(buffer.data(), length))
            return DeltaOutcome::failed("cannot read the old copy");
        if (auto written =
                write_after(file, std::string_view(buffer.data(), length), s.plan.chunk_offset[i], s.kept);
            !written)
            return DeltaOutcome::failed(written.error().display());
    }
    return DeltaOutcome::ok();
}

// Runs the connections beside the assembly; says why it stopped, if it did.
DeltaOutcome fetch_and_assemble(DeltaShared& s, DownloadSink& file, const fs::path& target) {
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
    DeltaOutcome why = threads.empty() && connections > 0 ? DeltaOutcome::failed("no thread for the ranges")
                                                          : assemble(s, file, target);
    if (!why.is_ok())
        file.abandon();  // a connection with the whole file may take the partial over now
    {
        std::lock_guard lock(s.mutex);
        s.released = !why.is_ok();
        s.stopping = true;
        if (why.is_ok() && s.stop)
            why = s.failure;
        if (!why.is_ok() && s.failure.is_ok() && !s.stop)
            s.failure = why;
        s.stop = true;
        s.changed.notify_all();
    }
    for (auto& t : threads)
        t.join();
    // Stopped by another part: that part's reason is the one to tell.
    if (why.end == StepEnd::Stopped && s.failure.end == StepEnd::Failed)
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
DeltaOutcome chunk_old_copy(DownloadRun& run, const fs::path& target, std::vector<FileChunk>& chunks) {
    auto scanned = chunk_file(
        target, [&](const FileChunk& c) { chunks.push_back(c); }, nullptr, &run.cancel);
    if (!scanned)
        return DeltaOutcome::failed(scanned.error().display());
    return DeltaOutcome::ok();
}

// `discard` removes the partial; before the delta has touched it, a whole
// download may still continue it.
DeltaResult fall_back(DownloadRun& run, DownloadSink& file, const fs::path& partial, DeltaOutcome why,
                      bool discard = true) {
    file.abandon();
    if (discard)
        remove_quietly(partial);
    if (run.cancel.load())
        return {DeltaEnd::Cancelled, std::move(why.reason)};
    spdlog::debug("delta download falls back to the whole file: {}", why.reason);
    return {DeltaEnd::Fallback, std::move(why.reason)};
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

// The ranges of `plan` fetched after the partial's `kept` bytes and the file
// assembled and put in place. Only those ranges count towards the bar; a
// fallback puts the rest back.
DeltaResult fetch_rest(DownloadRun& run, DownloadSink& file, const ManifestEntry& entry,
                       const ChunkIndex& index, const DeltaPlan& plan, std::uint64_t kept,
                       const fs::path& partial, const fs::path& target) {
    // A partial may end anywhere, even inside a range of many chunks.
    const DeltaPlan rest = plan_after(plan, kept);
    DeltaCount count(run.bytes, entry.size);
    count.plan_ranges(rest.fetch_bytes);
    DeltaShared shared{run,     count,  entry,
                       index,   rest,   origin_file_url(run, run.origins.preferred(), entry.path),
                       partial, target, kept};
    DeltaOutcome why = fetch_and_assemble(shared, file, target);
    if (shared.whole_done) {
        count.whole_answer();
        return {DeltaEnd::Done, {}};
    }
    if (why.is_ok())
        why = finish_file(file, entry, partial, target);
    if (!why.is_ok()) {
        count.fall_back();
        return fall_back(run, file, partial, std::move(why));
    }
    return {DeltaEnd::Done, {}};
}

}  // namespace

DeltaResult download_delta(DownloadRun& run, HttpAgent& agent, DownloadSink& file, const ManifestEntry& entry,
                           const fs::path& partial, const fs::path& target) {
    ChunkIndex index;
    if (DeltaOutcome got = fetch_index(run, agent, entry, index); !got.is_ok())
        return fall_back(run, file, partial, std::move(got), false);
    std::vector<FileChunk> old_chunks;
    if (DeltaOutcome got = chunk_old_copy(run, target, old_chunks); !got.is_ok())
        return fall_back(run, file, partial, std::move(got), false);
    const DeltaPlan plan = plan_delta(index, old_chunks);
    if (plan.fetch_bytes == entry.size)
        return fall_back(run, file, partial, DeltaOutcome::failed("the old copy shares no chunk"), false);
    auto kept = open_partial(file, entry, partial);
    if (!kept)
        return fall_back(run, file, partial, DeltaOutcome::failed(kept.error().display()));
    return fetch_rest(run, file, entry, index, plan, *kept, partial, target);
}

}  // namespace core
