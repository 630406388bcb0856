#include "core/settings/log_file.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

class StopAfterFirstFailure final : public spdlog::sinks::sink {
  public:
    explicit StopAfterFirstFailure(spdlog::sink_ptr inner) : m_inner(std::move(inner)) {}

    // One record, one line: text from a server cannot forge records.
    void log(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const bool plain = std::none_of(payload.begin(), payload.end(), [](char c) {
            return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
        });
        if (plain) {
            guarded([&] { m_inner->log(msg); });
            return;
        }
        const std::string escaped = escape_control_characters(payload);
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
        guarded([&] { m_inner->log(copy); });
    }
    void flush() override {
        guarded([&] { m_inner->flush(); });
    }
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
        if (m_failed.load(std::memory_order_relaxed))
            return;
        try {
            work();
        } catch (...) {
            m_failed.store(true);
        }
    }

    spdlog::sink_ptr m_inner;
    std::atomic<bool> m_failed{false};
};

// The log is written by name (the C runtime follows links): a link in its
// place, made by whoever could write the folder, would send the records (and
// the file's creation) elsewhere.
bool is_link(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && (fs::is_symlink(status) || (fs::exists(status) && !fs::is_regular_file(status)));
}

void refuse_link(const std::string& name) {
    if (is_link(fs::path(name)))
        throw spdlog::spdlog_ex("the log file " + name + " is a link or not a plain file");
}

// The stream opened is the file of that name, not one reached through a link
// that appeared between the check and the opening.
void refuse_opened_link(const std::string& name, std::FILE* file) {
#ifndef _WIN32
    struct stat named {};
    struct stat opened {};
    if (::lstat(name.c_str(), &named) != 0 || ::fstat(::fileno(file), &opened) != 0 ||
        !S_ISREG(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        throw spdlog::spdlog_ex("the log file " + name + " is a link or not a plain file");
#else
    (void)file;
    refuse_link(name);
#endif
}

spdlog::file_event_handlers link_checks() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) { refuse_link(name); };
    handlers.after_open = [](const spdlog::filename_t& name, std::FILE* file) {
        refuse_opened_link(name, file);
    };
    return handlers;
}

// Opens the file for appending once, as the logger will: the logger's own
// opening retries with pauses before it gives up.
Result<std::string> check_appendable(const fs::path& path) {
    auto name = platform::narrow_file_name(path);
    if (!name)
        return fail(LauncherError::io("the C runtime cannot name " + path_to_text(path)));
    std::error_code ec;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    if (ec)
        return fail(LauncherError::io(ec));
    if (fs::is_directory(path, ec))
        return fail(LauncherError::io(std::make_error_code(std::errc::is_a_directory)));
    if (is_link(path))
        return fail(LauncherError::io(path_to_text(path) + " is a link or not a plain file"));
#ifndef _WIN32
    const int fd = ::open(name->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(LauncherError::io(std::error_code(errno, std::generic_category())));
    ::close(fd);
#else
    errno = 0;
    std::FILE* file = std::fopen(name->c_str(), "ab");
    if (!file)
        return fail(LauncherError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::fclose(file);
#endif
    return *name;
}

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
        auto file =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(*name, max_bytes, 1, false, link_checks());
        return stop_after_first_failure(std::move(file));
    } catch (const std::exception& e) {
        return fail(LauncherError::io(e.what()));
    }
}

Result<std::vector<std::string>> read_log_tail(const fs::path& base_dir, std::size_t count) {
    auto current = read_file_text(log_file_path(base_dir));
    auto previous = read_file_text(previous_log_file_path(base_dir));
    if (!current && !previous)
        return fail(current.error());
    std::vector<std::string> lines = current ? lines_of(*current) : std::vector<std::string>{};
    if (lines.size() < count && previous) {
        std::vector<std::string> older = lines_of(*previous);
        lines.insert(lines.begin(), older.begin(), older.end());
    }
    if (lines.size() > count)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
    return lines;
}

}  // namespace core
