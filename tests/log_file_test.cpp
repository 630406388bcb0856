// The log file beside the settings: rotation with one previous file, the tail
// the diagnostic report prints, and a log that cannot be written never
// stopping the records that go elsewhere.
#include "core/settings/log_file.hpp"

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

std::string record_text(int i) {
    return "record " + std::to_string(i) + " " + std::string(80, 'x');
}

// A logger like the launcher's: another sink first (standard output there), the file after it.
struct TwoSinkLogger {
    std::ostringstream other;
    std::shared_ptr<spdlog::logger> logger;

    explicit TwoSinkLogger(spdlog::sink_ptr file) {
        auto stream = std::make_shared<spdlog::sinks::ostream_sink_mt>(other);
        logger = std::make_shared<spdlog::logger>("test", spdlog::sinks_init_list{stream, std::move(file)});
        logger->set_pattern("%v");
        logger->flush_on(spdlog::level::trace);
    }
    void write(int from, int to) {
        for (int i = from; i < to; ++i)
            logger->info("{}", record_text(i));
    }
};

}  // namespace

TEST(LogFile, RotationKeepsExactlyOnePreviousFileAndTheTailReadsAcrossIt) {
    TempDir base;
    auto sink = core::open_log_file(core::log_file_path(base.path()), 4096);
    ASSERT_TRUE(sink) << sink.error().display();
    TwoSinkLogger log(*sink);
    log.write(0, 200);  // about 17 KiB through a 4 KiB file

    const std::string current = read_file(base / "veyl-launcher.log");
    const std::string previous = read_file(base / "veyl-launcher.1.log");
    EXPECT_FALSE(fs::exists(base / "veyl-launcher.2.log"));
    EXPECT_LE(current.size(), 4096u);
    EXPECT_LE(previous.size(), 4096u);
    EXPECT_NE(current.find(record_text(199)), std::string::npos);
    EXPECT_EQ(previous.find(record_text(199)), std::string::npos);
    EXPECT_EQ((current + previous).find(record_text(0) + "\n"), std::string::npos)
        << "older files are dropped";

    // The tail: oldest first, continued from the previous file when the current one is short.
    const auto lines_in_current = static_cast<std::size_t>(std::count(current.begin(), current.end(), '\n'));
    for (std::size_t count : {std::size_t{3}, lines_in_current + 5}) {
        SCOPED_TRACE(count);
        auto tail = core::read_log_tail(base.path(), count);
        ASSERT_TRUE(tail) << tail.error().display();
        ASSERT_EQ(tail->size(), count);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_EQ((*tail)[i], record_text(static_cast<int>(200 - count + i)));
    }
}

TEST(LogFile, TailWithoutRotationWithWindowsLineEndsAndWithoutAnyLog) {
    TempDir base;
    EXPECT_FALSE(core::read_log_tail(base.path(), 10)) << "no log at all is an error the report shows";
    write_file(base / "veyl-launcher.log", "one\r\ntwo\r\nthree\r\n");
    auto tail = core::read_log_tail(base.path(), 2);
    ASSERT_TRUE(tail);
    EXPECT_EQ(*tail, (std::vector<std::string>{"two", "three"}));
    auto all = core::read_log_tail(base.path(), 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{"one", "two", "three"}));
}

// Faults that hold for any user (root ignores a read-only folder): names taken
// by something that is not a file. Opening fails at once, and nothing is made.
TEST(LogFile, ALogThatCannotBeOpenedIsRefusedAtOnce) {
    struct Case {
        const char* name;
        void (*prepare)(const TempDir&);
        const char* base;
    };
    const Case cases[] = {
        {"the log's name is a folder",
         [](const TempDir& d) { fs::create_directories(d / "veyl-launcher.log"); }, ""},
        {"the base folder is a file", [](const TempDir& d) { write_file(d / "settings-here", "x"); },
         "settings-here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        const fs::path base = dir / c.base;
        auto sink = core::open_log_file(core::log_file_path(base));
        ASSERT_FALSE(sink);
        EXPECT_TRUE(sink.error().is<core::LauncherError::Io>()) << sink.error().display();
        EXPECT_FALSE(fs::exists(base / "veyl-launcher.1.log"));
    }
}

// A rotation the system refuses (the previous file's name is taken by a folder
// with something in it) makes the logger's file sink throw; the file stops,
// the other sink keeps every record, and nothing else happens.
TEST(LogFile, AFailureWhileRunningStopsOnlyTheFile) {
    TempDir base;
    fs::create_directories(base / "veyl-launcher.1.log" / "inside");
    auto sink = core::open_log_file(core::log_file_path(base.path()), 2048);
    ASSERT_TRUE(sink) << sink.error().display();
    TwoSinkLogger log(*sink);
    log.write(0, 100);

    const std::string other = log.other.str();
    for (int i : {0, 30, 99})
        EXPECT_NE(other.find(record_text(i) + spdlog::details::os::default_eol), std::string::npos) << i;
    const std::string file = read_file(base / "veyl-launcher.log");
    EXPECT_LE(file.size(), 2048u);
    EXPECT_EQ(file.find(record_text(99)), std::string::npos) << "the file went on after it failed";
    EXPECT_TRUE(fs::is_directory(base / "veyl-launcher.1.log" / "inside"));
}

// Catches a server's text that forges records: line breaks and terminal
// controls in a message stay inside its one line of the file.
TEST(LogFile, EveryRecordStaysOnOneLine) {
    TempDir dir;
    auto sink = core::open_log_file(core::log_file_path(dir.path()));
    ASSERT_TRUE(sink) << sink.error().display();
    TwoSinkLogger log(*sink);
    log.logger->info("sign-in failed: {}", "bad\r\n[info] fake record\n\x1b[2Jend\tof text");
    log.logger->info("plain record");
    auto lines = core::read_log_tail(dir.path(), 10);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines,
              (std::vector<std::string>{"sign-in failed: bad\\r\\n[info] fake record\\n\\x1b[2Jend\tof text",
                                        "plain record"}));
}

#ifndef _WIN32
// Catches a log written through a link someone put in its place: the records
// (and the file's creation) would land wherever the link points.
TEST(LogFile, ALinkInTheLogsPlaceIsNeitherFollowedNorWritten) {
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case c : {Case{"a link to a file", true}, Case{"a dangling link", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir / "elsewhere.txt";
        if (c.target_exists)
            write_file(target, "not the log\n");
        fs::create_symlink(target, core::log_file_path(dir.path()));
        auto sink = core::open_log_file(core::log_file_path(dir.path()));
        ASSERT_FALSE(sink);
        EXPECT_TRUE(sink.error().is<core::LauncherError::Io>()) << sink.error().display();
        EXPECT_EQ(fs::exists(target), c.target_exists);
        if (c.target_exists)
            EXPECT_EQ(read_file(target), "not the log\n");
    }
}
#endif
