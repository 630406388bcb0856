/*
 * Sets up the launcher's log file for spdlog and reads its recent lines back. open_log_file first
 * opens the path once for appending through check_appendable. It then builds a rotating sink that
 * keeps one older file and wraps it in StopAfterFirstFailure, which stops calling the file sink
 * after its first exception. read_log_tail puts the previous file's lines in front when the
 * current file has too few, then keeps only the last count lines.
 */
#include "core/log_file.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/file_io.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

class StopAfterFirstFailure final : public spdlog::sinks::sink {
  public:
    explicit StopAfterFirstFailure(spdlog::sink_ptr inner) : m_inner(std::move(inner)) {}

    void log(const spdlog::details::log_msg& msg) override {
        guarded([&] { m_inner->log(msg); });
    }
    void flush() override {
        guarded([&] { m_inner->flush(); });
    }
    // Pattern and formatter changes still reach the inner sink after a failure, since they write
    // nothing to the file.
    void set_pattern(const std::string& pattern) override { m_inner->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        m_inner->set_formatter(std::move(formatter));
    }

  private:
    // After a failure the file sink's state is unknown (spdlog's rotation can
    // leave it without an open file), so it is never called again; the other
    // sinks of the logger keep the records.
    template <class F>
    void guarded(F&& work) {
        // The flag orders no other data, so a relaxed load suffices; a call racing the first
        // failure may still reach the inner sink.
        if (m_failed.load(std::memory_order_relaxed))
            return;
        try {
            work();
        } catch (...) {
            // Every exception is swallowed, so a logging call never throws into the code that
            // logged.
            m_failed.store(true);
        }
    }

    spdlog::sink_ptr m_inner;
    std::atomic<bool> m_failed{false};
};

// Opens the file for appending once, as the logger will: the logger's own
// opening retries with pauses before it gives up.
Result<std::string> check_appendable(const fs::path& path) {
    // The sink is given a narrow name, so a path the C runtime cannot express fails here, not
    // inside spdlog.
    auto name = platform::narrow_file_name(path);
    if (!name)
        return fail(LauncherError::io("the C runtime cannot name " + path_to_text(path)));
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(LauncherError::io(ec));
    // A folder is reported as is_a_directory, whatever fopen would have said for it.
    if (fs::is_directory(path, ec))
        return fail(LauncherError::io(std::make_error_code(std::errc::is_a_directory)));
    errno = 0;
    // The file is created if it is missing and closed again at once; only whether it opens
    // matters.
    std::FILE* file = std::fopen(name->c_str(), "ab");
    if (!file)
        return fail(LauncherError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::fclose(file);
    return *name;
}

// Splits on LF, keeping empty lines in the middle; a final newline adds no empty line. "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // the logger ends lines with CR LF on Windows
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

fs::path log_file_path(const fs::path& base_dir) {
    return base_dir / log_file_name;
}

fs::path previous_log_file_path(const fs::path& base_dir) {
    return base_dir / "veyl-launcher.1.log";
}

spdlog::sink_ptr stop_after_first_failure(spdlog::sink_ptr inner) {
    return std::make_shared<StopAfterFirstFailure>(std::move(inner));
}

Result<spdlog::sink_ptr> open_log_file(const fs::path& path, std::size_t max_bytes) {
    auto name = check_appendable(path);
    if (!name)
        return fail(name.error());
    try {
        // The sink keeps one backup file. A constructor that throws, for example when the file
        // cannot be opened, becomes an IO error.
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(*name, max_bytes, 1);
        return stop_after_first_failure(std::move(file));
    } catch (const std::exception& e) {
        return fail(LauncherError::io(e.what()));
    }
}

Result<std::vector<std::string>> read_log_tail(const fs::path& base_dir, std::size_t count) {
    auto current = read_file_text(log_file_path(base_dir));
    auto previous = read_file_text(previous_log_file_path(base_dir));
    // It is an error only when both reads fail, and then the current file's error is reported.
    if (!current && !previous)
        return fail(current.error());
    std::vector<std::string> lines = current ? lines_of(*current) : std::vector<std::string>{};
    // Example: a count of 200 with 50 current lines and 300 older ones gives 350 lines, trimmed
    // below to the last 150 older lines and all 50 current ones.
    if (lines.size() < count && previous) {
        std::vector<std::string> older = lines_of(*previous);
        lines.insert(lines.begin(), older.begin(), older.end());
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

}  // namespace core
