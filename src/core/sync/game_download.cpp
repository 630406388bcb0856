#include "core/sync/game_download.hpp"

#include <algorithm>
#include <thread>

#include "core/base/text.hpp"
#include "core/net/download_sink.hpp"
#include "core/net/http.hpp"
#include "core/net/http_body.hpp"
#include "core/platform/platform.hpp"
#include "core/server/server_resources.hpp"
#include "core/sync/delta_download.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int attempts_per_file = 3;
constexpr std::chrono::milliseconds pause_step{250};

// NotPlaced: the file arrived right but another program holds the one it
// replaces; the other files go on.
enum class EntryEnd { Done, Cancelled, Failed, Restart, NotPlaced };

struct EntryResult {
    EntryEnd end;
    std::optional<LauncherError> error;
    std::string path;  // the entry's, when NotPlaced
};

// The sink set up for one entry's file, and closed before anyone removes or
// renames that file.
struct EntrySink {
    DownloadSink& file;
    EntrySink(DownloadSink& sink, const ManifestEntry& entry) : file(sink) {
        file.rename(entry.path);
        file.limit(entry.size);
    }
    EntrySink(const EntrySink&) = delete;
    EntrySink& operator=(const EntrySink&) = delete;
    ~EntrySink() { file.abandon(); }
};

// One attempt at one entry: its partial, where the bytes go, and what happened.
struct Attempt {
    DownloadRun& run;
    DownloadSink& file;
    const ManifestEntry& entry;
    const fs::path& partial;
    FileCredit& credit;
    std::uint64_t offset = 0;  // bytes of the partial kept for continuing
    std::optional<std::uint16_t> status;
    std::optional<LauncherError> file_error;
    // A length announced other than listed, or bytes beyond the listed size: the
    // transfer stops there, so a hostile server cannot fill the disk through one
    // small manifest entry.
    std::optional<LauncherError> wrong_size;
    bool cancelled = false;
    bool restart = false;

    // The partial kept from before, or none: one that cannot be continued is removed.
    void take_partial() {
        const platform::FileInfo info = platform::file_info(partial);
        offset = info.plain && info.size <= entry.size ? info.size : 0;
        // Longer than the entry, or a link or second name of a file elsewhere: not
        // ours to write to. A folder stays (unlink refuses it) and fails the create.
        if ((offset == 0 && info.kind != platform::FileKind::Missing) ||
            (offset > 0 && !file.prepare_resume(partial, offset))) {
            remove_quietly(partial);
            offset = 0;
        }
        credit.reach(offset);
    }

    // A failed size or digest check removes the partial and takes its bytes back.
    EntryResult verify_and_place(const fs::path& target) {
        if (auto verified = file.verify(entry.size, entry.sha256); !verified) {
            // A partial whose bytes changed on disk ends here too; the next attempt starts from 0.
            remove_quietly(partial);
            credit.take_back();
            return {EntryEnd::Failed, verified.error()};
        }
        if (auto placed = DownloadSink::put_in_place(partial, target); !placed)
            return {EntryEnd::NotPlaced, placed.error(), entry.path};
        return {EntryEnd::Done, std::nullopt};
    }

    bool on_head(const HttpResponseHead& h) {
        status = h.status;
        if (offset > 0 && h.status == 416) {
            restart = true;
            return false;
        }
        if (h.status < 200 || h.status > 299)
            return false;
        // A 200 to a range request is the whole file, started afresh.
        const bool continues = offset > 0 && h.status == 206;
        if (continues && !content_range_fits(h.headers.get("content-range"), offset, entry.size)) {
            restart = true;
            return false;
        }
        const std::uint64_t start = continues ? offset : 0;
        if (auto length = h.content_length(); length && *length != entry.size - start) {
            wrong_size = size_mismatch(entry.path, entry.size, start + *length);
            return false;
        }
        auto opened = continues ? file.open_after(partial) : file.open_new(partial);
        if (!opened) {
            file_error = opened.error();
            return false;
        }
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        if (auto written = file.write(chunk); !written) {
            if (written.error().is<LauncherError::Verification>())
                wrong_size = written.error();
            else
                file_error = written.error();
            return false;
        }
        run.bytes.received(chunk.size());
        credit.reach(file.size());
        if (run.cancel.load(std::memory_order_relaxed)) {
            cancelled = true;
            return false;
        }
        return true;
    }

    // Keeps the bytes received so far; an empty new file is not worth keeping.
    void keep_partial() {
        (void)file.close();
        if (file.size() == 0)
            remove_quietly(partial);
    }

    EntryResult finish(const Result<HttpResponseHead>& head, const fs::path& target);
};

EntryResult Attempt::finish(const Result<HttpResponseHead>& head, const fs::path& target) {
    if (restart)
        return {EntryEnd::Restart, std::nullopt};
    if (cancelled || (!head && head.error().is<LauncherError::Cancelled>())) {
        // Cancelled before the answer: the partial from before stays as it was.
        if (file.is_open())
            keep_partial();
        return {EntryEnd::Cancelled, std::nullopt};
    }
    if (file_error) {
        // Kept, the partial would only hold space that the player must free first.
        file.abandon();
        remove_quietly(partial);
        run.write_failed = true;
        return {EntryEnd::Failed, std::move(file_error)};
    }
    if (wrong_size) {
        file.abandon();
        remove_quietly(partial);
        credit.take_back();
        return {EntryEnd::Failed, std::move(wrong_size)};
    }
    if (!head) {
        // Without a response the transport failed; once the body was flowing,
        // reading it did.
        if (!status)
            return {EntryEnd::Failed, head.error()};
        if (file.is_open())
            keep_partial();
        return {EntryEnd::Failed, broken_body_error(head.error(), true)};
    }
    if (head->status < 200 || head->status > 299)
        return {EntryEnd::Failed, LauncherError::server(head->status, "download failed for " + entry.path)};
    if (!file.is_open()) {
        // A 2xx with an empty body never reaches the body callback's file.
        if (auto created = file.open_new(partial); !created)
            return {EntryEnd::Failed, created.error()};
    }
    if (auto closed = file.close(); !closed) {
        remove_quietly(partial);
        run.write_failed = true;
        return {EntryEnd::Failed, closed.error()};
    }
    return verify_and_place(target);
}

// One attempt at one file: continue (or start) the partial file, stream the
// rest into it while hashing and counting, check, rename onto `target`. A
// partial that received bytes survives a broken transfer or a cancel; only a
// size or digest failure removes it. Restart asks the caller to discard the
// partial and ask again from byte 0.
EntryResult attempt_download(DownloadRun& run, HttpAgent& agent, DownloadSink& file,
                             const ManifestEntry& entry, const std::string& url, const fs::path& partial,
                             const fs::path& target, FileCredit& credit) {
    EntrySink sink(file, entry);
    Attempt attempt{run, file, entry, partial, credit};
    attempt.take_partial();
    // Complete already (a run killed between the last byte and the rename).
    if (attempt.offset > 0 && attempt.offset == entry.size)
        return attempt.verify_and_place(target);

    HttpRequest request{.url = url, .timeout = TimeoutKind::Stall, .limited = true, .cancel = &run.cancel};
    if (attempt.offset > 0)
        request.headers.emplace_back("Range", "bytes=" + std::to_string(attempt.offset) + "-");
    auto head = agent.perform(
        request, [&](const HttpResponseHead& h) { return attempt.on_head(h); },
        [&](std::string_view chunk) { return attempt.on_chunk(chunk); });
    return attempt.finish(head, target);
}

// One whole download with a retry on another origin when what it answered
// does not fit: the partial is discarded and the whole file asked for again.
EntryResult attempt_with_restart(DownloadRun& run, HttpAgent& agent, DownloadSink& file,
                                 const ManifestEntry& entry, const std::string& url, const fs::path& partial,
                                 const fs::path& target, FileCredit& credit) {
    EntryResult result = attempt_download(run, agent, file, entry, url, partial, target, credit);
    if (result.end == EntryEnd::Restart) {
        // The partial does not fit what the server has: ask once more for the
        // whole file, which sends no range and so cannot end here again.
        remove_quietly(partial);
        if (usable_partial_size(partial, entry.size) == 0)
            result = attempt_download(run, agent, file, entry, url, partial, target, credit);
        if (result.end == EntryEnd::Restart)
            result = {EntryEnd::Failed, LauncherError::io("cannot discard " + path_to_text(partial))};
    }
    return result;
}

// Three attempts per file and origin: a failed attempt moves on to the next
// origin at once; going back to an origin this file has failed on waits first.
// `failed_on` is an origin the batch already asked for this file in vain.
EntryResult download_from_origins(DownloadRun& run, HttpAgent& agent, DownloadSink& file,
                                  const ManifestEntry& entry, const fs::path& partial, const fs::path& target,
                                  std::size_t failed_on) {
    FileCredit credit(run.bytes);
    std::optional<LauncherError> last_error;
    std::vector<std::uint32_t> failures(run.origins.size(), 0);
    std::size_t origin = failed_on;
    if (failed_on != std::string::npos)
        failures[failed_on] = 1;
    while ((origin = run.origins.next(origin, failures, attempts_per_file)) != std::string::npos) {
        if (run.cancel.load())
            return {EntryEnd::Cancelled, std::nullopt};
        if (failures[origin] > 0)
            std::this_thread::sleep_for((failures[origin] + 1) * pause_step);
        run.origins.record_attempt(origin);
        const std::string url = origin_file_url(run, origin, entry.path);
        EntryResult result = attempt_with_restart(run, agent, file, entry, url, partial, target, credit);
        if (result.end == EntryEnd::Done || result.end == EntryEnd::Cancelled ||
            result.end == EntryEnd::NotPlaced)
            return result;
        ++failures[origin];
        // A disk that cannot take the file is no fault of the origin.
        if (!run.write_failed.load())
            run.origins.record_failure(origin);
        last_error = std::move(result.error);
    }
    if (!last_error)
        last_error = LauncherError::network("download retries exhausted");
    return {EntryEnd::Failed, std::move(last_error)};
}

// Where an entry goes, its folder made unless the run made them all.
Result<fs::path> target_of(DownloadRun& run, const ManifestEntry& entry) {
    run.progress.set_current_file(entry.path);
    fs::path target = run.game_dir / path_from_utf8(entry.path);
    if (!run.folders_made) {
        if (auto made = platform::create_folders(target.parent_path()); !made)
            return fail(made.error());
    }
    return target;
}

EntryResult download_entry(DownloadRun& run, HttpAgent& agent, DownloadSink& file, std::size_t index,
                           std::size_t failed_on = std::string::npos) {
    const ManifestEntry& entry = run.entries[index];
    auto placed_at = target_of(run, entry);
    if (!placed_at)
        return {EntryEnd::Failed, placed_at.error()};
    const fs::path& target = *placed_at;
    const fs::path partial = partial_path(run, index);
    std::unique_lock<std::mutex> slot_lock;
    if (run.plan.shares_slot(index))
        slot_lock = std::unique_lock(run.slot_locks.at(run.plan.slot_of(index)));

    if (delta_applies(run, entry, target)) {
        // Tried once; anything that does not add up leaves the whole download below.
        DeltaResult delta = download_delta(run, agent, file, entry, partial, target);
        if (delta.end == DeltaEnd::Done)
            return {EntryEnd::Done, std::nullopt};
        if (delta.end == DeltaEnd::Cancelled)
            return {EntryEnd::Cancelled, std::nullopt};
    }
    return download_from_origins(run, agent, file, entry, partial, target, failed_on);
}

// Writes a body the batch fetched into the entry's partial, checks it and puts
// it in place. Not Done and no write failure: the body was not the file.
EntryResult place_body(DownloadRun& run, DownloadSink& file, const ManifestEntry& entry,
                       std::string_view body, const fs::path& partial, const fs::path& target) {
    EntrySink sink(file, entry);
    Result<void> written = file.open_new(partial);
    if (written)
        written = file.write(body);
    if (written)
        written = file.close();
    if (!written) {
        file.abandon();
        remove_quietly(partial);
        run.write_failed = true;
        return {EntryEnd::Failed, written.error()};
    }
    if (auto verified = file.verify(entry.size, entry.sha256); !verified) {
        remove_quietly(partial);
        return {EntryEnd::Failed, verified.error()};
    }
    if (auto placed = DownloadSink::put_in_place(partial, target); !placed)
        return {EntryEnd::NotPlaced, placed.error(), entry.path};
    return {EntryEnd::Done, std::nullopt};
}

// A batch answer: placed when it is the file, otherwise the file's next
// attempts go the one-request way.
EntryResult place_batched(DownloadRun& run, HttpAgent& agent, DownloadSink& file, BatchItem& item) {
    if (!item.fetched)
        return download_entry(run, agent, file, item.index, item.origin);
    const ManifestEntry& entry = run.entries[item.index];
    auto placed_at = target_of(run, entry);
    if (!placed_at)
        return {EntryEnd::Failed, placed_at.error()};
    const fs::path partial = partial_path(run, item.index);
    EntryResult result = place_body(run, file, entry, item.body, partial, *placed_at);
    if (result.end == EntryEnd::Done || result.end == EntryEnd::NotPlaced || run.write_failed.load())
        return result;
    run.bytes.refund(item.body.size());
    run.origins.record_failure(item.origin);
    return download_entry(run, agent, file, item.index, item.origin);
}

// The next file of this worker and how it ended; none when no work is left.
std::optional<EntryResult> next_file(DownloadRun& run, HttpAgent& agent, DownloadSink& file) {
    if (run.batch)
        if (auto item = run.batch->take(false))
            return place_batched(run, agent, file, *item);
    const std::size_t j = run.next.fetch_add(1);
    if (j < run.one_by_one.size())
        return download_entry(run, agent, file, run.one_by_one[j]);
    if (run.batch)
        if (auto item = run.batch->take(true))
            return place_batched(run, agent, file, *item);
    return std::nullopt;
}

}  // namespace

namespace {

// Counts a file's end into the run; false when the run stops there.
bool settle(DownloadRun& run, EntryResult result) {
    switch (result.end) {
        case EntryEnd::Done: {
            run.progress.files_downloaded.fetch_add(1);
            run.bytes.publish_rate(Clock::now() - run.start);
            return !run.cancel.load();
        }
        case EntryEnd::Cancelled:
            run.cancel.store(true);
            return false;
        case EntryEnd::NotPlaced: {
            // Its partial is complete and stays: the next run only has to place it.
            std::lock_guard lock(run.error_mutex);
            run.not_placed.emplace_back(std::move(result.path), std::move(*result.error));
            return !run.cancel.load();
        }
        case EntryEnd::Restart:
        case EntryEnd::Failed: {
            {
                std::lock_guard lock(run.error_mutex);
                if (!run.error)
                    run.error = std::move(result.error);
            }
            run.cancel.store(true);
            return false;
        }
    }
    return false;
}

bool run_failed(DownloadRun& run) {
    std::lock_guard lock(run.error_mutex);
    return run.error.has_value();
}

}  // namespace

void download_worker(DownloadRun& run) {
    RunAgent own(run);
    while (!run_failed(run)) {
        std::optional<EntryResult> next = next_file(run, own.agent, own.file);
        if (!next || !settle(run, std::move(*next)))
            return;
    }
}

bool download_after_batch(DownloadRun& run, RunAgent& own, std::size_t index, std::size_t failed_on) {
    if (run_failed(run) || run.cancel.load())
        return false;
    return settle(run, download_entry(run, own.agent, own.file, index, failed_on));
}

LauncherError not_placed_error(const std::vector<std::pair<std::string, LauncherError>>& files) {
    constexpr std::size_t named = 5;
    const LauncherError& first = files.front().second;
    const std::string why =
        first.is<LauncherError::Io>() ? first.as<LauncherError::Io>().error : first.display();
    if (files.size() == 1)
        return LauncherError::io(files.front().first + ": " + why);
    std::string list;
    for (std::size_t i = 0; i < std::min(files.size(), named); ++i)
        list += (i ? ", " : "") + files[i].first;
    if (files.size() > named)
        list += " and " + std::to_string(files.size() - named) + " more";
    return LauncherError::io(std::to_string(files.size()) + " files could not be replaced (" + list + "); " +
                             files.front().first + ": " + why);
}

bool content_range_fits(const std::optional<std::string>& header, std::uint64_t offset, std::uint64_t size) {
    if (!header)
        return false;
    std::string_view text = trim(*header);
    if (text.size() < 6 || !iequals_ascii(text.substr(0, 6), "bytes "))
        return false;
    text.remove_prefix(6);
    std::size_t dash = text.find('-');
    std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return false;
    auto first = parse_u64(trim(text.substr(0, dash)));
    auto last = parse_u64(trim(text.substr(dash + 1, slash - dash - 1)));
    std::string_view total_text = trim(text.substr(slash + 1));
    if (!first || !last || *first != offset || *last + 1 != size)
        return false;
    return total_text == "*" || parse_u64(total_text) == size;
}

}  // namespace core
