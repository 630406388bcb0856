#include "core/sync_engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/config.hpp"
#include "core/file_io.hpp"
#include "core/partials.hpp"
#include "core/platform.hpp"
#include "core/server_resources.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace core {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int attempts_per_file = 3;
constexpr std::chrono::milliseconds pause_step{250};
constexpr std::uint64_t current_file_every = 64;
constexpr double min_rate_seconds = 0.05;

LauncherError errno_error(int err) {
    return LauncherError::io(std::error_code(err, std::generic_category()));
}

// The partial file of a download; one writer per worker, reopened for every
// attempt so its buffer is allocated once. Chunks arrive in pieces of a few KiB;
// gathering them saves most of the write calls. An attempt that breaks off closes
// the file (writing what is buffered) so the next one continues after every byte received.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile() { discard(); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Starts the file afresh; whatever was at `path` is replaced, never written through.
    Result<void> create(const fs::path& path) {
        auto fd = platform::create_file_for_writing(path);
        if (!fd)
            return fail(fd.error());
        return adopt(*fd);
    }

    Result<void> write(std::string_view bytes) {
        if (m_used + bytes.size() > buffer_size) {
            if (auto flushed = flush(); !flushed)
                return flushed;
        }
        if (bytes.size() >= buffer_size)
            return write_all(bytes);
        std::memcpy(m_buffer.get() + m_used, bytes.data(), bytes.size());
        m_used += bytes.size();
        return {};
    }

    // Closes the file without writing what is buffered.
    void discard() {
        close_descriptor();
        m_used = 0;
    }

    // Opens an existing partial download to continue it after its first `offset`
    // bytes; a link or a file of several names is refused.
    Result<void> open_at(const fs::path& path, std::uint64_t offset) {
        auto fd = platform::open_file_for_writing(path);
        if (!fd)
            return fail(fd.error());
        m_fd = *fd;
#ifdef _WIN32
        bool placed = ::_chsize_s(m_fd, static_cast<__int64>(offset)) == 0 &&
                      ::_lseeki64(m_fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
        bool placed = ::ftruncate(m_fd, static_cast<off_t>(offset)) == 0 &&
                      ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
        if (!placed) {
            int err = errno;
            close_descriptor();
            return fail(errno_error(err));
        }
        return adopt(m_fd);
    }

    // Writes what is buffered and closes the file.
    Result<void> close() {
        if (m_fd < 0)
            return {};
        auto flushed = flush();
        int err = close_descriptor();
        if (!flushed)
            return flushed;
        if (err != 0)
            return fail(errno_error(err));
        return {};
    }

  private:
    static constexpr std::size_t buffer_size = 256 * 1024;

    Result<void> adopt(int fd) {
        m_fd = fd;
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
        m_used = 0;
        return {};
    }

    Result<void> flush() {
        auto written = write_all({m_buffer.get(), m_used});
        m_used = 0;
        return written;
    }

    Result<void> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
#ifdef _WIN32
            int n = ::_write(m_fd, bytes.data(),
                             static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1 << 30)));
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
    int close_descriptor() {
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

    int m_fd = -1;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
};

// Removes a file (or link) but never a directory, unlike std::filesystem::remove.
Result<void> remove_file_only(const fs::path& path) {
#ifdef _WIN32
    int rc = ::_wunlink(path.c_str());
#else
    int rc = ::unlink(path.c_str());
#endif
    if (rc != 0)
        return fail(errno_error(errno));
    return {};
}

// A folder that happens to carry a partial's name is never removed.
void remove_quietly(const fs::path& path) {
    (void)remove_file_only(path);
}

// Runs `body(worker)` on `count` threads and joins them. Should the system refuse
// a thread, the ones already running share the work (it is handed out
// dynamically); with none at all the caller's thread does it.
template <class Body>
void run_workers(unsigned count, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned w = 0; w < count; ++w) {
        try {
            threads.emplace_back(body, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty())
        body(0u);
    for (auto& t : threads)
        t.join();
}

bool needs_download(const fs::path& game_dir, const ManifestEntry& entry) {
    fs::path path = game_dir / path_from_utf8(entry.path);
    std::error_code ec;
    // Anything but a regular file (a directory, a pipe that would block the read)
    // is replaced by a download.
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status))
        return true;
    std::uint64_t size = fs::file_size(path, ec);
    if (ec || size != entry.size)
        return true;
    auto digest = sha256_file_hex(path);
    return !digest || digest->size() != entry.sha256.size() || !iequals_ascii(*digest, entry.sha256);
}

std::uint64_t saturating_u64(double value) {
    if (!(value > 0))
        return 0;
    if (value >= 18446744073709551616.0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

enum class EntryEnd { Done, Cancelled, Failed, Restart };

struct EntryResult {
    EntryEnd end;
    std::optional<LauncherError> error;
};

// Reserve left free on the game folder's volume beyond the bytes still to fetch.
constexpr std::uint64_t free_space_margin = 16ull << 20;

// Feeds the first `length` bytes of a file into `sha`.
Result<void> hash_prefix(const fs::path& path, std::uint64_t length, Sha256& sha) {
    std::ifstream in(path, std::ios::binary);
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

// Whether "bytes N-M/T" continues a partial of `offset` bytes up to the listed size.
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

struct DownloadRun {
    const ApiClient& client;
    const fs::path& game_dir;
    const std::vector<ManifestEntry>& entries;
    const std::vector<std::size_t>& selected;
    SyncProgress& progress;
    std::atomic<bool>& cancel;
    HttpTimeouts timeouts;
    Clock::time_point start;
    const PartialPlan& plan;
    // Entries naming one file are downloaded by one worker at a time, so their partial has one writer.
    std::unordered_map<std::uint64_t, std::mutex>& slot_locks;

    std::atomic<std::size_t> next{0};
    // Bytes received over the network in this run, for the rate.
    std::atomic<std::uint64_t> transferred{0};
    // A partial could not be written: most likely the disk is full.
    std::atomic<bool> write_failed{false};
    std::mutex error_mutex;
    std::optional<LauncherError> error;  // the first failure; later ones are dropped
};

// What one entry has added to bytes_downloaded so far, across its attempts: bytes
// are counted once however often they arrive, so the bar never moves back
// unless a size or digest check takes the entry's bytes back.
struct EntryCredit {
    std::uint64_t credited = 0;
    void reach(SyncProgress& progress, std::uint64_t position) {
        if (position > credited) {
            progress.bytes_downloaded.fetch_add(position - credited, std::memory_order_relaxed);
            credited = position;
        }
    }
    void take_back(SyncProgress& progress) {
        progress.bytes_downloaded.fetch_sub(credited, std::memory_order_relaxed);
        credited = 0;
    }
};

Result<void> put_in_place(const fs::path& partial, const fs::path& target) {
    if (auto renamed = platform::rename_replace(partial, target); !renamed) {
        // Some systems refuse to rename onto an existing file: remove it and try
        // once more. A directory in the way is not removed, so that fails.
        std::error_code ec;
        (void)fs::symlink_status(target, ec);
        if (ec)
            return renamed;
        if (auto removed = remove_file_only(target); !removed)
            return removed;
        return platform::rename_replace(partial, target);
    }
    return {};
}

// One attempt at one file: continue (or start) the partial file, stream the
// rest into it while hashing and counting, check, rename onto `target`. A
// partial that received bytes survives a broken transfer or a cancel; only a
// size or digest failure removes it. Restart asks the caller to discard the
// partial and ask again from byte 0.
EntryResult attempt_download(DownloadRun& run, HttpAgent& agent, TempFile& file, const ManifestEntry& entry,
                             const std::string& url, const fs::path& partial, const fs::path& target,
                             EntryCredit& credit) {
    // The file is closed before anyone removes or renames it.
    struct Discard {
        TempFile& file;
        ~Discard() { file.discard(); }
    } discard_on_exit{file};
    auto sha = std::make_unique<Sha256>();

    std::uint64_t offset = usable_partial_size(partial, entry.size);
    if (offset == 0) {
        // Longer than the entry, or a link or second name of a file elsewhere: not
        // ours to write to. A folder stays (unlink refuses it) and fails the create.
        remove_quietly(partial);
    } else if (!hash_prefix(partial, offset, *sha)) {
        remove_quietly(partial);
        offset = 0;
        sha = std::make_unique<Sha256>();
    }
    credit.reach(run.progress, offset);

    auto verify_and_place = [&](std::uint64_t count) -> EntryResult {
        std::string digest = sha->finish_hex();
        if (count != entry.size) {
            remove_quietly(partial);
            credit.take_back(run.progress);
            return {EntryEnd::Failed,
                    LauncherError::verification(entry.path, "size mismatch (expected " +
                                                                std::to_string(entry.size) + ", got " +
                                                                std::to_string(count) + ")")};
        }
        if (digest.size() != entry.sha256.size() || !iequals_ascii(digest, entry.sha256)) {
            // A partial whose bytes changed on disk ends here too; the next attempt starts from 0.
            remove_quietly(partial);
            credit.take_back(run.progress);
            return {EntryEnd::Failed,
                    LauncherError::verification(
                        entry.path, "sha256 mismatch (expected " + entry.sha256 + ", got " + digest + ")")};
        }
        if (auto placed = put_in_place(partial, target); !placed)
            return {EntryEnd::Failed, placed.error()};
        return {EntryEnd::Done, std::nullopt};
    };

    // Complete already (a run killed between the last byte and the rename).
    if (offset > 0 && offset == entry.size)
        return verify_and_place(offset);

    std::uint64_t position = offset;
    std::optional<std::uint16_t> status;
    std::optional<LauncherError> file_error;
    // A length announced other than listed, or bytes beyond the listed size: the
    // transfer stops there, so a hostile server cannot fill the disk through one
    // small manifest entry.
    std::optional<std::uint64_t> wrong_size;
    bool cancelled = false;
    bool restart = false;
    bool opened = false;

    HttpRequest request{.url = url, .timeout = TimeoutKind::Stall};
    if (offset > 0)
        request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
    auto head = agent.perform(
        request,
        [&](const HttpResponseHead& h) {
            status = h.status;
            if (offset > 0 && h.status == 416) {
                restart = true;
                return false;
            }
            if (h.status < 200 || h.status > 299)
                return false;
            std::uint64_t start = 0;
            if (offset > 0 && h.status == 206) {
                if (!content_range_fits(h.headers.get("content-range"), offset, entry.size)) {
                    restart = true;
                    return false;
                }
                start = offset;
            } else if (offset > 0) {
                // The server ignored the range and sends the whole file.
                sha = std::make_unique<Sha256>();
            }
            position = start;
            if (auto length = h.content_length(); length && *length != entry.size - start) {
                wrong_size = start + *length;
                return false;
            }
            auto opened_file = start > 0 ? file.open_at(partial, start) : file.create(partial);
            if (!opened_file) {
                file_error = opened_file.error();
                return false;
            }
            opened = true;
            return true;
        },
        [&](std::string_view chunk) {
            if (chunk.size() > entry.size - position) {
                wrong_size = position + chunk.size();
                return false;
            }
            if (auto written = file.write(chunk); !written) {
                file_error = written.error();
                return false;
            }
            sha->update(chunk);
            position += chunk.size();
            run.transferred.fetch_add(chunk.size(), std::memory_order_relaxed);
            credit.reach(run.progress, position);
            if (run.cancel.load(std::memory_order_relaxed)) {
                cancelled = true;
                return false;
            }
            return true;
        });

    // Keeps the bytes received so far; an empty new file is not worth keeping.
    auto keep_partial = [&] {
        (void)file.close();
        if (position == 0)
            remove_quietly(partial);
    };

    if (restart)
        return {EntryEnd::Restart, std::nullopt};
    if (cancelled) {
        keep_partial();
        return {EntryEnd::Cancelled, std::nullopt};
    }
    if (file_error) {
        // Kept, the partial would only hold space that the player must free first.
        file.discard();
        remove_quietly(partial);
        run.write_failed = true;
        return {EntryEnd::Failed, std::move(file_error)};
    }
    if (wrong_size) {
        file.discard();
        remove_quietly(partial);
        credit.take_back(run.progress);
        return {EntryEnd::Failed, LauncherError::verification(
                                      entry.path, "size mismatch (expected " + std::to_string(entry.size) +
                                                      ", got " + std::to_string(*wrong_size) + ")")};
    }
    if (!head) {
        // Without a response the transport failed; once the body was flowing,
        // reading it did.
        if (!status)
            return {EntryEnd::Failed, head.error()};
        if (opened)
            keep_partial();
        const LauncherError& e = head.error();
        return {EntryEnd::Failed,
                LauncherError::io(e.is<LauncherError::Network>() ? e.as<LauncherError::Network>().text
                                                                 : e.display())};
    }
    if (head->status < 200 || head->status > 299)
        return {EntryEnd::Failed, LauncherError::server(head->status, "download failed for " + entry.path)};
    if (!opened) {
        // A 2xx with an empty body never reaches the body callback's file.
        if (auto created = file.create(partial); !created)
            return {EntryEnd::Failed, created.error()};
    }
    if (auto closed = file.close(); !closed) {
        remove_quietly(partial);
        run.write_failed = true;
        return {EntryEnd::Failed, closed.error()};
    }
    return verify_and_place(position);
}

EntryResult download_entry(DownloadRun& run, HttpAgent& agent, TempFile& file, std::size_t index) {
    const ManifestEntry& entry = run.entries[index];
    run.progress.set_current_file(entry.path);
    const fs::path relative = path_from_utf8(entry.path);
    fs::path target = run.game_dir / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return {EntryEnd::Failed, LauncherError::io(ec)};

    fs::path partial = run.game_dir / path_from_utf8(run.plan.partial_of(index));
    std::string url = files_url(run.client, entry.path);
    std::lock_guard slot_lock(run.slot_locks.at(run.plan.slot_of(index)));

    EntryCredit credit;
    std::optional<LauncherError> last_error;
    for (int k = 1; k <= attempts_per_file; ++k) {
        if (run.cancel.load())
            return {EntryEnd::Cancelled, std::nullopt};
        if (k > 1)
            std::this_thread::sleep_for(k * pause_step);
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
        if (result.end == EntryEnd::Done || result.end == EntryEnd::Cancelled)
            return result;
        last_error = std::move(result.error);
    }
    if (!last_error)
        last_error = LauncherError::network("download retries exhausted");
    return {EntryEnd::Failed, std::move(last_error)};
}

void download_worker(DownloadRun& run) {
    // A libcurl handle belongs to one thread, so every worker has its own
    // connection, with the client's time-outs.
    HttpAgent agent(run.timeouts);
    TempFile file;
    for (;;) {
        {
            std::lock_guard lock(run.error_mutex);
            if (run.error)
                return;
        }
        std::size_t j = run.next.fetch_add(1);
        if (j >= run.selected.size())
            return;
        EntryResult result = download_entry(run, agent, file, run.selected[j]);
        switch (result.end) {
            case EntryEnd::Done: {
                run.progress.files_downloaded.fetch_add(1);
                double seconds = std::max(min_rate_seconds,
                                          std::chrono::duration<double>(Clock::now() - run.start).count());
                run.progress.bytes_per_second.store(
                    saturating_u64(static_cast<double>(run.transferred.load()) / seconds));
                if (run.cancel.load())
                    return;
                break;
            }
            case EntryEnd::Cancelled:
                run.cancel.store(true);
                return;
            case EntryEnd::Restart:
            case EntryEnd::Failed: {
                {
                    std::lock_guard lock(run.error_mutex);
                    if (!run.error)
                        run.error = std::move(result.error);
                }
                run.cancel.store(true);
                return;
            }
        }
    }
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// Sizes come from the server: their sums must not wrap around to something small.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

void reset_progress(SyncProgress& progress, std::size_t total_files) {
    progress.total_files.store(total_files);
    progress.verified_files.store(0);
    progress.files_to_download.store(0);
    progress.files_downloaded.store(0);
    progress.bytes_to_download.store(0);
    progress.bytes_downloaded.store(0);
    progress.bytes_per_second.store(0);
    progress.phase.store(SyncPhase::Verifying);
}

// Verification: threads take the next entry from a shared counter. Returns the
// entries to download in manifest order; `needed` marks them.
std::vector<std::size_t> select_entries(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                                        SyncProgress& progress, std::atomic<bool>& cancel, unsigned workers,
                                        std::vector<char>& needed) {
    const std::size_t n = entries.size();
    std::atomic<std::size_t> next_entry{0};
    std::mutex selected_mutex;
    std::vector<std::size_t> selected;
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, std::max<std::size_t>(n, 1))),
                [&](unsigned) {
                    for (;;) {
                        if (cancel.load())
                            return;
                        std::size_t i = next_entry.fetch_add(1);
                        if (i >= n)
                            return;
                        if (needs_download(game_dir, entries[i])) {
                            needed[i] = 1;
                            std::lock_guard lock(selected_mutex);
                            selected.push_back(i);
                        }
                        // Refreshing the text only every 64th entry keeps the lock quiet on
                        // folders with many small files.
                        std::uint64_t v = progress.verified_files.fetch_add(1);
                        if (v + 1 == n || v % current_file_every == current_file_every - 1)
                            progress.set_current_file(entries[i].path);
                    }
                });
    std::sort(selected.begin(), selected.end());
    return selected;
}

// A full disk is reported before the first request rather than near the end of the download.
Result<void> check_disk_space(const fs::path& game_dir, std::uint64_t bytes_to_fetch) {
    std::error_code ec;
    fs::space_info space = fs::space(game_dir, ec);
    const std::uint64_t needed = add_saturating(bytes_to_fetch, free_space_margin);
    if (ec || space.available == static_cast<std::uintmax_t>(-1) || needed <= space.available)
        return {};
    return fail(LauncherError::io("not enough disk space: " + megabytes(needed - space.available) +
                                  " MB more needed in " + path_to_text(game_dir)));
}

// Entries that name one file with different contents cannot all be right; the
// run only succeeds if the file system kept them apart.
Result<void> check_shared_names(const fs::path& game_dir, const std::vector<ManifestEntry>& entries,
                                const PartialPlan& plan) {
    for (const auto& group : plan.conflicting_groups())
        for (std::size_t i : group)
            if (needs_download(game_dir, entries[i]))
                return fail(LauncherError::verification(
                    entries[i].path, "another listed file with other contents takes its place here"));
    return {};
}

Result<SyncSummary> end_run(SyncProgress& progress, Result<SyncSummary> result) {
    if (result) {
        progress.phase.store(SyncPhase::Done);
        progress.set_current_file("");
    } else if (result.error().is<LauncherError::Cancelled>()) {
        progress.phase.store(SyncPhase::Cancelled);
    } else {
        progress.set_last_error(result.error().display());
        progress.phase.store(SyncPhase::Failed);
    }
    return result;
}

struct Selection {
    std::vector<std::size_t> selected;
    std::vector<char> needed;  // per entry: its bytes are still to be fetched
};

// The download phase of a run whose verification selected at least one entry.
Result<SyncSummary> download_selected(ApiClient& client, const fs::path& game_dir,
                                      const std::vector<ManifestEntry>& entries, const PartialPlan& plan,
                                      Selection& selection, SyncProgress& progress, std::atomic<bool>& cancel,
                                      unsigned workers) {
    const auto& selected = selection.selected;
    std::uint64_t bytes_to_download = 0;
    std::uint64_t bytes_to_fetch = 0;
    std::unordered_map<std::uint64_t, std::mutex> slot_locks;
    for (std::size_t i : selected) {
        bytes_to_download = add_saturating(bytes_to_download, entries[i].size);
        bytes_to_fetch = add_saturating(
            bytes_to_fetch,
            entries[i].size -
                usable_partial_size(game_dir / path_from_utf8(plan.partial_of(i)), entries[i].size));
        slot_locks[plan.slot_of(i)];
    }
    progress.files_to_download.store(selected.size());
    progress.bytes_to_download.store(bytes_to_download);
    if (auto room = check_disk_space(game_dir, bytes_to_fetch); !room) {
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
        return fail(room.error());
    }
    progress.phase.store(SyncPhase::Downloading);
    record_partials(game_dir, plan, selected);

    DownloadRun run{client,       game_dir, entries,   selected, progress, cancel, client.agent().timeouts(),
                    Clock::now(), plan,     slot_locks};
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, selected.size())),
                [&](unsigned) { download_worker(run); });
    // After a failed write the space goes back to the player: no partial is kept for resuming.
    if (run.write_failed)
        std::fill(selection.needed.begin(), selection.needed.end(), 0);
    remove_unneeded_partials(game_dir, entries, plan, selection.needed);

    if (run.error)
        return fail(std::move(*run.error));
    if (cancel.load())
        return fail(LauncherError::cancelled());
    if (auto distinct = check_shared_names(game_dir, entries, plan); !distinct)
        return fail(distinct.error());
    SyncSummary summary;
    summary.files_downloaded = progress.files_downloaded.load();
    summary.bytes_downloaded = progress.bytes_downloaded.load();
    return summary;
}

}  // namespace

Result<void> check_game_folder(const fs::path& game_dir) {
    std::error_code ec;
    fs::path folder = fs::weakly_canonical(fs::absolute(game_dir, ec), ec);
    if (ec)
        return {};  // nothing to compare; creating it will tell
    const std::string shown = path_to_text(game_dir);
    if (folder == folder.root_path() || !folder.has_relative_path())
        return fail(LauncherError::config("the game folder cannot be the root of a drive (" + shown +
                                          "); choose a folder of its own"));
    if (auto home = platform::home_folder()) {
        fs::path home_folder = fs::weakly_canonical(*home, ec);
        if (!ec && !home_folder.empty() && folder == home_folder)
            return fail(LauncherError::config("the game folder cannot be your home folder (" + shown +
                                              "); choose a folder of its own"));
    }
    return {};
}

Result<SyncSummary> verify_and_download(ApiClient& client, const fs::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers) {
    const Clock::time_point started = Clock::now();
    if (auto checked = check_game_folder(game_dir); !checked)
        return fail(checked.error());
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    const std::size_t n = entries.size();
    reset_progress(progress, n);
    workers = std::clamp(workers, 1u, max_sync_workers);
    const PartialPlan plan(entries);

    Selection selection;
    selection.needed.assign(n, 0);
    selection.selected = select_entries(game_dir, entries, progress, cancel, workers, selection.needed);
    if (cancel.load()) {
        // Nothing is known to be in place: every partial of a listed entry may still be needed.
        std::fill(selection.needed.begin(), selection.needed.end(), 1);
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
        return end_run(progress, fail(LauncherError::cancelled()));
    }

    Result<SyncSummary> result = SyncSummary{};
    if (selection.selected.empty())
        remove_unneeded_partials(game_dir, entries, plan, selection.needed);
    else
        result = download_selected(client, game_dir, entries, plan, selection, progress, cancel, workers);
    if (result) {
        result->total_files = n;
        result->up_to_date_files = n - selection.selected.size();
        result->elapsed = Clock::now() - started;
    }
    return end_run(progress, std::move(result));
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // "/" separates the components, which are encoded one by one.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string files_url(const ApiClient& client, std::string_view path) {
    std::string relative = std::string(files_path_prefix) + percent_encode_path(path);
    if (client.base_url() == default_server_origin)
        return download_origin + relative;
    return client.base_url() + relative;
}

std::optional<std::string> read_installed_version(const fs::path& game_dir) {
    auto text = read_file_text(game_dir / ".veyl_version");
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    std::string_view version = trim(*text);
    if (version.empty())
        return std::nullopt;
    return std::string(version);
}

Result<void> write_installed_version(const fs::path& game_dir, std::string_view version) {
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return write_file_atomic(game_dir / ".veyl_version", trim(version));
}

}  // namespace core
