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
#include <set>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/file_io.hpp"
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

    Result<void> create(const fs::path& path) {
#ifdef _WIN32
        m_fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
#endif
        if (m_fd < 0)
            return fail(errno_error(errno));
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
        m_used = 0;
        return {};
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

    // Opens an existing partial download to continue it after its first `offset` bytes.
    Result<void> open_at(const fs::path& path, std::uint64_t offset) {
#ifdef _WIN32
        m_fd = ::_wopen(path.c_str(), _O_WRONLY | _O_BINARY);
        bool placed = m_fd >= 0 && ::_chsize_s(m_fd, static_cast<__int64>(offset)) == 0 &&
                      ::_lseeki64(m_fd, static_cast<__int64>(offset), SEEK_SET) >= 0;
#else
        m_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool placed = m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(offset)) == 0 &&
                      ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
#endif
        if (!placed) {
            int err = errno;
            close_descriptor();
            return fail(errno_error(err));
        }
        if (!m_buffer)
            m_buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
        m_used = 0;
        return {};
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

// The partial download of an entry: "{name}.part" beside the target, one name per
// path, so whichever worker takes the entry (in this run or a later one) continues
// the same file. Should the manifest list that name as a file of its own, ".part"
// is added again until it names nothing listed. Paths are relative to the game folder.
fs::path partial_relative(const fs::path& relative, const std::set<fs::path>& listed) {
    fs::path name = relative.filename();
    if (name.empty() || !path_is_unicode(name))
        name = "asset-" + sha256_hex(relative.generic_string()).substr(0, 16);
    fs::path partial = relative.parent_path() / name;
    do {
        partial += ".part";
    } while (listed.contains(partial));
    return partial;
}

// "{name}.part", or "{name}.part.{worker}" as left by a launcher that named its
// temporary files after the worker.
bool is_partial_name(const fs::path& name) {
    std::string text = name.string();
    std::size_t at = text.rfind(".part");
    if (at == std::string::npos || at == 0)
        return false;
    std::string_view rest = std::string_view(text).substr(at + 5);
    if (rest.empty())
        return true;
    return rest.size() >= 2 && rest[0] == '.' &&
           std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length of a partial download that can be continued (a regular file no
// longer than the entry), else 0.
std::uint64_t usable_partial_size(const fs::path& partial, std::uint64_t listed_size) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(partial, ec)) || ec)
        return 0;
    std::uint64_t size = fs::file_size(partial, ec);
    return ec || size > listed_size ? 0 : size;
}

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
    const std::set<fs::path>& listed;
    // A path listed twice is downloaded by one worker at a time, so its partial has one writer.
    std::map<fs::path, std::mutex>& path_locks;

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
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(partial, ec)))
            remove_quietly(partial);  // longer than the entry: useless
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

EntryResult download_entry(DownloadRun& run, HttpAgent& agent, TempFile& file, const ManifestEntry& entry) {
    run.progress.set_current_file(entry.path);
    const fs::path relative = path_from_utf8(entry.path);
    fs::path target = run.game_dir / relative;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return {EntryEnd::Failed, LauncherError::io(ec)};

    fs::path partial = run.game_dir / partial_relative(relative, run.listed);
    std::string url = files_url(run.client, entry.path);
    std::lock_guard path_lock(run.path_locks.at(relative));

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
        EntryResult result = download_entry(run, agent, file, run.entries[run.selected[j]]);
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

// Removes partial downloads nobody needs: those of entries that are in place, of
// paths the manifest does not list, and any longer than its entry. `keep` maps
// the partials of entries still to be fetched to their listed sizes; listed
// files are never touched, whatever their names.
void remove_stray_partials(const fs::path& game_dir, const std::set<fs::path>& listed,
                           const std::map<fs::path, std::uint64_t>& keep) {
    std::error_code ec;
    auto it = fs::recursive_directory_iterator(game_dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec) ||
            !is_partial_name(it->path().filename()))
            continue;
        fs::path relative = it->path().lexically_relative(game_dir);
        if (listed.contains(relative))
            continue;
        if (auto kept = keep.find(relative); kept != keep.end()) {
            std::uint64_t size = it->file_size(entry_ec);
            if (entry_ec || size <= kept->second)
                continue;
        }
        remove_quietly(it->path());
    }
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

}  // namespace

Result<SyncSummary> verify_and_download(ApiClient& client, const fs::path& game_dir,
                                        const std::vector<ManifestEntry>& entries, SyncProgress& progress,
                                        std::atomic<bool>& cancel, unsigned workers) {
    const Clock::time_point started = Clock::now();
    std::error_code ec;
    fs::create_directories(game_dir, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    const std::size_t n = entries.size();
    progress.total_files.store(n);
    progress.verified_files.store(0);
    progress.files_to_download.store(0);
    progress.files_downloaded.store(0);
    progress.bytes_to_download.store(0);
    progress.bytes_downloaded.store(0);
    progress.bytes_per_second.store(0);
    progress.phase.store(SyncPhase::Verifying);
    workers = std::clamp(workers, 1u, max_sync_workers);

    std::set<fs::path> listed;
    for (const auto& e : entries)
        listed.insert(path_from_utf8(e.path));
    auto partial_of = [&](const ManifestEntry& e) {
        return partial_relative(path_from_utf8(e.path), listed);
    };
    // Every partial but those of entries that still need their bytes goes at the end of the run.
    std::vector<char> up_to_date(n, 0);
    auto clean_up = [&] {
        std::map<fs::path, std::uint64_t> keep;
        for (std::size_t i = 0; i < n; ++i)
            if (!up_to_date[i])
                keep.emplace(partial_of(entries[i]), entries[i].size);
        remove_stray_partials(game_dir, listed, keep);
    };

    // Verification: threads take the next entry from a shared counter.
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
                            std::lock_guard lock(selected_mutex);
                            selected.push_back(i);
                        } else {
                            up_to_date[i] = 1;
                        }
                        // Refreshing the text only every 64th entry keeps the lock quiet on
                        // folders with many small files.
                        std::uint64_t v = progress.verified_files.fetch_add(1);
                        if (v + 1 == n || v % current_file_every == current_file_every - 1)
                            progress.set_current_file(entries[i].path);
                    }
                });
    if (cancel.load()) {
        std::fill(up_to_date.begin(), up_to_date.end(), 0);
        clean_up();
        progress.phase.store(SyncPhase::Cancelled);
        return fail(LauncherError::cancelled());
    }

    // Downloads proceed in manifest order.
    std::sort(selected.begin(), selected.end());
    SyncSummary summary;
    summary.total_files = n;
    summary.up_to_date_files = n - selected.size();
    if (selected.empty()) {
        clean_up();
        progress.phase.store(SyncPhase::Done);
        progress.set_current_file("");
        summary.elapsed = Clock::now() - started;
        return summary;
    }
    std::uint64_t bytes_to_download = 0;
    std::uint64_t bytes_to_fetch = 0;
    std::map<fs::path, std::mutex> path_locks;
    for (std::size_t i : selected) {
        bytes_to_download += entries[i].size;
        bytes_to_fetch +=
            entries[i].size - usable_partial_size(game_dir / partial_of(entries[i]), entries[i].size);
        path_locks[path_from_utf8(entries[i].path)];
    }
    progress.files_to_download.store(selected.size());
    progress.bytes_to_download.store(bytes_to_download);

    // A full disk is reported now rather than near the end of the download.
    if (fs::space_info space = fs::space(game_dir, ec);
        !ec && space.available != static_cast<std::uintmax_t>(-1) &&
        bytes_to_fetch + free_space_margin > space.available) {
        LauncherError error = LauncherError::io(
            "not enough disk space: " + megabytes(bytes_to_fetch + free_space_margin - space.available) +
            " MB more needed in " + path_to_text(game_dir));
        clean_up();
        progress.set_last_error(error.display());
        progress.phase.store(SyncPhase::Failed);
        return fail(std::move(error));
    }
    progress.phase.store(SyncPhase::Downloading);

    DownloadRun run{client,       game_dir, entries,   selected, progress, cancel, client.agent().timeouts(),
                    Clock::now(), listed,   path_locks};
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, selected.size())),
                [&](unsigned) { download_worker(run); });
    // After a failed write the space goes back to the player: no partial is kept for resuming.
    if (run.write_failed)
        remove_stray_partials(game_dir, listed, {});
    else
        clean_up();

    if (run.error) {
        progress.set_last_error(run.error->display());
        progress.phase.store(SyncPhase::Failed);
        return fail(std::move(*run.error));
    }
    if (cancel.load()) {
        progress.phase.store(SyncPhase::Cancelled);
        return fail(LauncherError::cancelled());
    }
    progress.phase.store(SyncPhase::Done);
    progress.set_current_file("");
    summary.files_downloaded = progress.files_downloaded.load();
    summary.bytes_downloaded = progress.bytes_downloaded.load();
    summary.elapsed = Clock::now() - started;
    return summary;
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
