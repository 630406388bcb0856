// The launcher's owned file handle and its one removal: a handle closes once,
// whoever holds it last; every byte given is written; removal has one rule.
#include "core/platform/file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <cerrno>
#include <string>
#include <system_error>

#include "core/platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using core::platform::File;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

#ifdef __linux__
// Descriptors this process holds open.
std::size_t open_descriptors() {
    // The iterator holds a descriptor of its own while it lists the folder, but it does so on
    // every call, so the difference between two counts is still exact.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}
#endif

#ifdef _WIN32
// Whether a handle to `path` is still open in this process: a second writer is
// refused while the first one's handle (shared for reading only) is open.
bool second_writer_refused(const fs::path& path) {
    // Any failure of open_existing counts as a refusal. A successful open is a temporary, so the
    // second handle is closed again before the next check.
    return !File::open_existing(path);
}
#endif

}  // namespace

TEST(File, ClosesItsHandleWhenItGoesOutOfScopeAndMovesWithoutClosing) {
    TempDir dir;
    const fs::path a = dir / "a.bin";
    const fs::path b = dir / "b.bin";
#ifdef __linux__
    // This baseline is taken before any File exists, so exactly one open File must show as before
    // + 1.
    const std::size_t before = open_descriptors();
#endif
    {
        auto created = File::create(a);
        ASSERT_TRUE(created) << created.error().display();
        // Move construction leaves the moved-from File inside the Result, which is why created->
        // can still be called on the next line.
        File moved = std::move(*created);
        EXPECT_FALSE(created->is_open()) << "a moved-from file still claims the handle";
        ASSERT_TRUE(moved.is_open());
        ASSERT_TRUE(moved.write_all("after the move"));
#ifdef __linux__
        // For example, with 5 descriptors before, there must be 6 here. A count of 7 would mean
        // the move duplicated the handle, and 5 would mean it closed it.
        EXPECT_EQ(open_descriptors(), before + 1) << "the move opened or closed a descriptor";
#endif
#ifdef _WIN32
        EXPECT_TRUE(second_writer_refused(a)) << "the moved file's handle is not open";
#endif

        // Assigning over an open file closes the old one first.
        auto other = File::create(b);
        ASSERT_TRUE(other);
        // Just before this assignment both a and b are open (before + 2). After it, the count must
        // be before + 1, which proves a's handle was closed and b's handle passed over rather than
        // duplicated.
        moved = std::move(*other);
        ASSERT_TRUE(moved.write_all("b"));
#ifdef __linux__
        EXPECT_EQ(open_descriptors(), before + 1) << "the overwritten file's handle leaked";
#endif
    }
#ifdef __linux__
    // Leaving the block destroys moved, which holds b, and the moved-from Files inside created and
    // other. Only moved owns a handle, so the count falls back to before.
    EXPECT_EQ(open_descriptors(), before) << "the destructor left a descriptor open";
#endif
#ifdef _WIN32
    EXPECT_FALSE(second_writer_refused(a)) << "the destructor left the handle open";
    EXPECT_FALSE(second_writer_refused(b)) << "the destructor left the handle open";
#endif
    // a's bytes were written through the moved-to File before the reassignment closed it, so these
    // contents prove that handle was a's own.
    EXPECT_EQ(read_file(a), "after the move");
    EXPECT_EQ(read_file(b), "b");
}

TEST(File, CloseReportsOnceAndAClosedFileClosesQuietly) {
    TempDir dir;
    auto file = File::create(dir / "f");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("x"));
    // The first close reports the result of really closing the handle. The second must report
    // success without doing anything.
    EXPECT_TRUE(file->close());
    EXPECT_FALSE(file->is_open());
    EXPECT_TRUE(file->close()) << "a second close must not touch a handle it no longer owns";
    EXPECT_EQ(read_file(dir / "f"), "x");
}

TEST(File, ReadsBackWhatWasWrittenAndResizesToWriteOnFromAnOffset) {
    TempDir dir;
    const fs::path path = dir / "data";
    write_file(path, "0123456789");
    {
        auto file = File::open_existing(path);
        ASSERT_TRUE(file) << file.error().display();
        // resize_and_seek(4) cuts "0123456789" to "0123" and places the position at 4, so writing
        // "ab" gives "0123ab". A seek without the resize would leave "0123ab6789".
        ASSERT_TRUE(file->resize_and_seek(4));
        ASSERT_TRUE(file->write_all("ab"));
        ASSERT_TRUE(file->close());
    }
    EXPECT_EQ(read_file(path), "0123ab") << "the bytes past the offset must go";

    auto reading = File::open_for_reading(path);
    ASSERT_TRUE(reading) << reading.error().display();
    // The 4-byte buffer forces at least two reads for the 6 bytes, and a read returning 0 ends the
    // loop. This exercises partial reads and end of file.
    char buffer[4];
    std::string text;
    for (;;) {
        auto n = reading->read(buffer, sizeof buffer);
        ASSERT_TRUE(n) << n.error().display();
        if (*n == 0)
            break;
        text.append(buffer, *n);
    }
    EXPECT_EQ(text, "0123ab");
}

TEST(File, OpenErrorsCarryTheSystemsReason) {
    TempDir dir;
    auto missing = File::open_existing(dir / "missing");
    ASSERT_FALSE(missing);
    ASSERT_TRUE(missing.error().is<core::LauncherError::Io>()) << missing.error().display();
    // rfind at position 0 tests only the prefix. The size check then requires some system text
    // after it.
    EXPECT_EQ(missing.error().display().rfind("io error: ", 0), 0u);
    EXPECT_GT(missing.error().display().size(), std::string("io error: ").size());

    // A code of 0 is a failure all the same, never "success".
    EXPECT_EQ(core::platform::system_error(0).display(),
              core::LauncherError::io(std::make_error_code(std::errc::io_error)).display());
}

#ifndef _WIN32
// A file-size limit makes the system take only part of a write: the loop must
// write the rest, and fail with the system's reason when the rest is refused.
TEST(File, WriteAllGoesOnAfterAShortWriteAndReportsTheRefusal) {
    TempDir dir;
    auto file = File::create(dir / "capped");
    ASSERT_TRUE(file);
    rlimit old{};
    // The old limit is saved so it can be restored, and the test is skipped when the soft limit is
    // already under 8192.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < 8192)
        GTEST_SKIP() << "the file-size limit is already below this test's";
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. While the
    // signal is ignored, the write fails with EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = old;
    capped.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
    // With a cap of 4096, the system accepts 4096 of the 10000 bytes. write_all must then try
    // again and get EFBIG for the remaining 5904.
    auto written = file->write_all(std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written) << "a write past the limit reported success";
    EXPECT_EQ(written.error().display(), core::platform::system_error(EFBIG).display());
    ASSERT_TRUE(file->close());
    EXPECT_EQ(fs::file_size(dir / "capped"), 4096u) << "the short write's bytes were not all written";
}
#endif

TEST(File, CreateStartsAfreshAndNeverWritesThroughALink) {
    TempDir dir;
    // The old text is longer than "new", so a create that did not truncate would leave "new
    // contents that are longer".
    write_file(dir / "old", "old contents that are longer");
    {
        auto file = File::create(dir / "old");
        ASSERT_TRUE(file) << file.error().display();
        ASSERT_TRUE(file->write_all("new"));
    }
    EXPECT_EQ(read_file(dir / "old"), "new");
#ifndef _WIN32  // MinGW's std::filesystem cannot make links
    write_file(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    // open_existing must refuse the link itself rather than follow it to target.
    EXPECT_FALSE(File::open_existing(dir / "link")) << "opened a file through a link";
    {
        // create replaces the link with a regular file: target keeps "kept", and link becomes a
        // plain file holding "mine".
        auto file = File::create(dir / "link");
        ASSERT_TRUE(file) << file.error().display();
        ASSERT_TRUE(file->write_all("mine"));
    }
    EXPECT_EQ(read_file(dir / "target"), "kept");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "link")));
    EXPECT_EQ(read_file(dir / "link"), "mine");
#endif
}

// The one removal: files, links and empty folders go, nothing there is no
// error, a folder that holds anything stays.
TEST(RemoveFile, OneRuleForFilesLinksFoldersAndNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        // A plain function pointer works here because every prepare lambda captures nothing.
        void (*prepare)(const fs::path&);
        bool succeeds;
        bool gone;
    };
    const Case cases[] = {
        {"file", [](const fs::path& p) { write_file(p, "x"); }, true, true},
        {"nothing", [](const fs::path&) {}, true, true},
        {"empty folder", [](const fs::path& p) { fs::create_directories(p); }, true, true},
        {"folder with a file", [](const fs::path& p) { write_file(p / "inside", "x"); }, false, false},
#ifndef _WIN32
        {"link to a file",
         [](const fs::path& p) {
             write_file(p.parent_path() / "link-target", "x");
             fs::create_symlink(p.parent_path() / "link-target", p);
         },
         true, true},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }, true,
         true},
#endif
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own numbered folder, so no case sees another's items. The numbers
        // also name the folder checked after the loop.
        const fs::path folder = dir / std::to_string(n++);
        fs::create_directories(folder);
        const fs::path path = folder / "item";
        c.prepare(path);
        auto removed = core::platform::remove_file(path);
        // The error text is read only when removal failed; calling error() on a success would be
        // invalid.
        EXPECT_EQ(removed.has_value(), c.succeeds) << (removed ? "" : removed.error().display());
        // Whether the item is gone is judged from the file system, not from the result, so a call
        // that reports success but leaves the item fails here.
        EXPECT_EQ(core::platform::file_info(path).kind == core::platform::FileKind::Missing, c.gone);
    }
#ifndef _WIN32
    // Folder "4" belongs to the fifth case, "link to a file", so reordering the cases changes
    // which folder this checks.
    EXPECT_EQ(read_file(dir / "4" / "link-target"), "x") << "the link's target went with it";
#endif
}
