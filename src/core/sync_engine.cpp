#include "core/sync_engine.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/config.hpp"
#include "core/file_io.hpp"
#include "core/platform.hpp"
#include "core/sha256.hpp"
#include "core/server_resources.hpp"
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

// The temporary file of a download attempt; one per worker, reopened for every
// attempt so its buffer is allocated once. Chunks arrive in pieces of a few KiB;
// gathering them saves most of the write calls. Whatever is still buffered when
// an attempt is abandoned is dropped together with the file.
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

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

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

enum class EntryEnd { Done, Cancelled, Failed };

struct EntryResult {
    EntryEnd end;
    std::optional<LauncherError> error;
};

struct DownloadRun {
    const ApiClient& client;
    const fs::path& game_dir;
    const std::vector<ManifestEntry>& entries;
    const std::vector<std::size_t>& selected;
    SyncProgress& progress;
    std::atomic<bool>& cancel;
    HttpTimeouts timeouts;
    Clock::time_point start;

    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::optional<LauncherError> error;  // the first failure; later ones are dropped
};

// One attempt at one file: request, stream into `temp` while hashing and
// counting, check, rename onto `target`. On any end but Done the temporary file
// may still exist; the caller removes it.
EntryResult attempt_download(DownloadRun& run, HttpAgent& agent, TempFile& file, const ManifestEntry& entry,
                             const std::string& url, const fs::path& temp, const fs::path& target) {
    // The file is closed before anyone removes or renames it.
    struct Discard {
        TempFile& file;
        ~Discard() { file.discard(); }
    } discard_on_exit{file};
    Sha256 sha;
    std::uint64_t count = 0;
    std::optional<std::uint16_t> status;
    std::optional<LauncherError> file_error;
    // A length announced other than listed, or bytes beyond the listed size: the
    // transfer stops there, so a hostile server cannot fill the disk through one
    // small manifest entry.
    std::optional<std::uint64_t> wrong_size;
    bool cancelled = false;

    auto head = agent.perform(
        HttpRequest{.url = url, .timeout = TimeoutKind::Stall},
        [&](const HttpResponseHead& h) {
            status = h.status;
            if (h.status < 200 || h.status > 299)
                return false;
            if (auto length = h.content_length(); length && *length != entry.size) {
                wrong_size = *length;
                return false;
            }
            if (auto created = file.create(temp); !created) {
                file_error = created.error();
                return false;
            }
            return true;
        },
        [&](std::string_view chunk) {
            if (chunk.size() > entry.size - count) {
                wrong_size = count + chunk.size();
                return false;
            }
            if (auto written = file.write(chunk); !written) {
                file_error = written.error();
                return false;
            }
            sha.update(chunk);
            count += chunk.size();
            run.progress.bytes_downloaded.fetch_add(chunk.size(), std::memory_order_relaxed);
            if (run.cancel.load(std::memory_order_relaxed)) {
                cancelled = true;
                return false;
            }
            return true;
        });

    auto size_mismatch = [&](std::uint64_t got) {
        remove_quietly(temp);
        run.progress.bytes_downloaded.fetch_sub(count, std::memory_order_relaxed);
        return EntryResult{
            EntryEnd::Failed,
            LauncherError::verification(entry.path, "size mismatch (expected " + std::to_string(entry.size) +
                                                        ", got " + std::to_string(got) + ")")};
    };

    if (cancelled)
        return {EntryEnd::Cancelled, std::nullopt};
    if (file_error)
        return {EntryEnd::Failed, std::move(file_error)};
    if (wrong_size) {
        file.discard();
        return size_mismatch(*wrong_size);
    }
    if (!head) {
        // Without a response the transport failed; once the body was flowing,
        // reading it did.
        if (!status)
            return {EntryEnd::Failed, head.error()};
        const LauncherError& e = head.error();
        return {EntryEnd::Failed,
                LauncherError::io(e.is<LauncherError::Network>() ? e.as<LauncherError::Network>().text
                                                                 : e.display())};
    }
    if (head->status < 200 || head->status > 299)
        return {EntryEnd::Failed, LauncherError::server(head->status, "download failed for " + entry.path)};
    if (auto closed = file.close(); !closed)
        return {EntryEnd::Failed, closed.error()};

    std::string digest = sha.finish_hex();
    if (count != entry.size)
        return size_mismatch(count);
    if (digest.size() != entry.sha256.size() || !iequals_ascii(digest, entry.sha256)) {
        remove_quietly(temp);
        run.progress.bytes_downloaded.fetch_sub(entry.size, std::memory_order_relaxed);
        return {EntryEnd::Failed,
                LauncherError::verification(
                    entry.path, "sha256 mismatch (expected " + entry.sha256 + ", got " + digest + ")")};
    }

    if (auto renamed = platform::rename_replace(temp, target); !renamed) {
        // Some systems refuse to rename onto an existing file: remove it and try
        // once more. A directory in the way is not removed, so that fails.
        std::error_code ec;
        (void)fs::symlink_status(target, ec);
        if (ec)
            return {EntryEnd::Failed, renamed.error()};
        if (auto removed = remove_file_only(target); !removed)
            return {EntryEnd::Failed, removed.error()};
        if (auto again = platform::rename_replace(temp, target); !again)
            return {EntryEnd::Failed, again.error()};
    }
    return {EntryEnd::Done, std::nullopt};
}

EntryResult download_entry(DownloadRun& run, HttpAgent& agent, TempFile& file, const ManifestEntry& entry,
                           unsigned worker) {
    run.progress.set_current_file(entry.path);
    fs::path target = run.game_dir / path_from_utf8(entry.path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec)
        return {EntryEnd::Failed, LauncherError::io(ec)};

    fs::path name = target.filename();
    if (name.empty() || !path_is_unicode(name))
        name = "asset";
    fs::path temp = target.parent_path() / name;
    temp += ".part." + std::to_string(worker);
    std::string url = files_url(run.client, entry.path);

    std::optional<LauncherError> last_error;
    for (int k = 1; k <= attempts_per_file; ++k) {
        if (run.cancel.load()) {
            remove_quietly(temp);
            return {EntryEnd::Cancelled, std::nullopt};
        }
        if (k > 1)
            std::this_thread::sleep_for(k * pause_step);
        EntryResult result = attempt_download(run, agent, file, entry, url, temp, target);
        if (result.end == EntryEnd::Done)
            return result;
        remove_quietly(temp);
        if (result.end == EntryEnd::Cancelled)
            return result;
        last_error = std::move(result.error);
    }
    if (!last_error)
        last_error = LauncherError::network("download retries exhausted");
    return {EntryEnd::Failed, std::move(last_error)};
}

void download_worker(DownloadRun& run, unsigned worker) {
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
        EntryResult result = download_entry(run, agent, file, run.entries[run.selected[j]], worker);
        switch (result.end) {
            case EntryEnd::Done: {
                run.progress.files_downloaded.fetch_add(1);
                double seconds = std::max(min_rate_seconds,
                                          std::chrono::duration<double>(Clock::now() - run.start).count());
                run.progress.bytes_per_second.store(
                    saturating_u64(static_cast<double>(run.progress.bytes_downloaded.load()) / seconds));
                if (run.cancel.load())
                    return;
                break;
            }
            case EntryEnd::Cancelled:
                run.cancel.store(true);
                return;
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
                        }
                        // Refreshing the text only every 64th entry keeps the lock quiet on
                        // folders with many small files.
                        std::uint64_t v = progress.verified_files.fetch_add(1);
                        if (v + 1 == n || v % current_file_every == current_file_every - 1)
                            progress.set_current_file(entries[i].path);
                    }
                });
    if (cancel.load()) {
        progress.phase.store(SyncPhase::Cancelled);
        return fail(LauncherError::cancelled());
    }

    // Downloads proceed in manifest order.
    std::sort(selected.begin(), selected.end());
    SyncSummary summary;
    summary.total_files = n;
    summary.up_to_date_files = n - selected.size();
    if (selected.empty()) {
        progress.phase.store(SyncPhase::Done);
        progress.set_current_file("");
        summary.elapsed = Clock::now() - started;
        return summary;
    }
    std::uint64_t bytes_to_download = 0;
    for (std::size_t i : selected)
        bytes_to_download += entries[i].size;
    progress.files_to_download.store(selected.size());
    progress.bytes_to_download.store(bytes_to_download);
    progress.phase.store(SyncPhase::Downloading);

    DownloadRun run{client,      game_dir, entries, selected, progress, cancel, client.agent().timeouts(),
                    Clock::now()};
    run_workers(static_cast<unsigned>(std::min<std::size_t>(workers, selected.size())),
                [&](unsigned worker) { download_worker(run, worker); });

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
