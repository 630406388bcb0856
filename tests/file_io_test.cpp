#include "core/platform/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ReadFileText, ReadsRegularFilesAndReportsEverythingElseAsAnIoError) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::optional<std::string> text;  // absent: an io error
    };
    const std::string binary("a\0b\r\n\xff", 6);
    const Case cases[] = {
        {"text", [](const fs::path& p) { write_file(p, "key = 1\n"); }, "key = 1\n"},
        {"empty", [](const fs::path& p) { write_file(p, ""); }, ""},
        {"any bytes", [&](const fs::path& p) { write_file(p, binary); }, binary},
        {"larger than one read", [](const fs::path& p) { write_file(p, std::string(100000, 'x')); },
         std::string(100000, 'x')},
        {"missing", [](const fs::path&) {}, std::nullopt},
        // Opens on Linux and throws at the first read of a stream iterator.
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, std::nullopt},
#ifndef _WIN32  // Windows has no named pipes in the file system
        // Opening a pipe for reading would wait for a writer forever.
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, std::nullopt},
#endif
#ifndef _WIN32  // MinGW's std::filesystem cannot make links
        {"a link to a folder",
         [](const fs::path& p) {
             fs::create_directories(p.parent_path() / "target");
             fs::create_directory_symlink(p.parent_path() / "target", p);
         },
         std::nullopt},
#endif
    };
    TempDir dir;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / std::to_string(n++) / "file";
        fs::create_directories(path.parent_path());
        c.prepare(path);
        auto text = core::read_file_text(path);
        if (c.text) {
            ASSERT_TRUE(text) << text.error().display();
            EXPECT_EQ(*text, *c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_TRUE(text.error().is<core::LauncherError::Io>()) << text.error().display();
        }
    }
}

TEST(WriteFileAtomic, ReplacesAStaleTemporaryFileAndLeavesNoneBehind) {
    TempDir dir;
    const fs::path path = dir / "settings";
    // What an interrupted earlier write leaves: a half-written temporary file.
    write_file(dir / "settings.tmp", "half a fi");
    write_file(path, "previous");
    ASSERT_TRUE(core::write_file_atomic(path, "current"));
    EXPECT_EQ(testsupport::read_file(path), "current");
    EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
}
