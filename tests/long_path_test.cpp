// Paths past Windows' old limit of 260 characters: the extended-length form
// as a table of texts (every platform), the platform's file calls and a real
// synchronisation of a game file that deep (every platform; on Windows the
// calls go through the extended form).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "core/download_sink.hpp"
#include "core/file_io.hpp"
#include "core/platform.hpp"
#include "core/platform_common.hpp"
#include "core/sha256.hpp"
#include "support/content.hpp"
#include "support/sync_fixture.hpp"

namespace fs = std::filesystem;
using testsupport::content;
using testsupport::read_file;

namespace {

// Five folders of 60 characters: any game folder below them is past 260.
std::string deep_folders() {
    std::string out;
    for (char c = 'a'; c < 'f'; ++c)
        out += std::string(60, c) + "/";
    return out;
}

}  // namespace

TEST(ExtendedLengthPath, AbsolutePathsAsTheSystemWouldResolveThem) {
    struct Case {
        const wchar_t* name;
        const wchar_t* path;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"drive path", L"C:\\Games\\Quorvale\\data.pak", L"\\\\?\\C:\\Games\\Quorvale\\data.pak"},
        {L"forward slashes and repeated separators", L"c:/Games//Quorvale/data.pak",
         L"\\\\?\\c:\\Games\\Quorvale\\data.pak"},
        {L"dot segments", L"C:\\Games\\.\\x\\..\\Quorvale\\.\\data.pak",
         L"\\\\?\\C:\\Games\\Quorvale\\data.pak"},
        {L"never above the drive", L"C:\\..\\..\\Games", L"\\\\?\\C:\\Games"},
        {L"drive root", L"D:\\", L"\\\\?\\D:\\"},
        {L"a folder's trailing separator stays", L"C:\\Games\\spiel\\", L"\\\\?\\C:\\Games\\spiel\\"},
        {L"trailing periods and spaces at the end go", L"C:\\Games\\spiel. .", L"\\\\?\\C:\\Games\\spiel"},
        {L"a segment's single trailing period goes", L"C:\\Games.\\spiel", L"\\\\?\\C:\\Games\\spiel"},
        {L"three periods are a name", L"C:\\...\\spiel", L"\\\\?\\C:\\...\\spiel"},
        {L"a space before a separator stays", L"C:\\Games \\spiel", L"\\\\?\\C:\\Games \\spiel"},
        {L"non-ASCII names", L"C:\\Users\\Jörg\\Игра", L"\\\\?\\C:\\Users\\Jörg\\Игра"},
        {L"share", L"\\\\server\\share\\Games\\spiel", L"\\\\?\\UNC\\server\\share\\Games\\spiel"},
        {L"share with forward slashes", L"//server/share/Games", L"\\\\?\\UNC\\server\\share\\Games"},
        {L"never above the share", L"\\\\server\\share\\..\\..\\Games", L"\\\\?\\UNC\\server\\share\\Games"},
        {L"a server without a share stays", L"\\\\server", L"\\\\server"},
        {L"already extended", L"\\\\?\\C:\\Games\\x\\..\\y", L"\\\\?\\C:\\Games\\x\\..\\y"},
        {L"extended share", L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"device", L"\\\\.\\pipe\\quorvale", L"\\\\.\\pipe\\quorvale"},
        {L"NT form", L"\\??\\C:\\Games", L"\\??\\C:\\Games"},
        {L"relative", L"Games\\..\\spiel", L"Games\\..\\spiel"},
        {L"drive-relative", L"C:spiel", L"C:spiel"},
        {L"rooted on the current drive", L"\\Games\\spiel", L"\\Games\\spiel"},
        {L"empty", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fs::path(c.name).string());
        EXPECT_EQ(core::platform::extended_length_path(c.path), c.expected);
    }
}

// The platform's own file calls on a file 300 characters deep.
TEST(LongPaths, PlatformFileCallsReachPast260Characters) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / core::path_from_utf8(deep_folders());
    fs::create_directories(folder);
    ASSERT_GT(folder.native().size(), 300u);
    EXPECT_TRUE(core::platform::probe_folder_writable(folder));

    const fs::path file = folder / "data.pak";
    ASSERT_TRUE(core::write_file_atomic(file, "first"));
    EXPECT_EQ(core::read_file_text(file).value_or("?"), "first");
    const core::platform::FileInfo info = core::platform::file_info(file);
    EXPECT_EQ(info.kind, core::platform::FileKind::Regular);
    EXPECT_TRUE(info.plain);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(core::sha256_file_hex(file).value_or("?"), core::sha256_hex("first"));

    auto fd = core::platform::open_file_for_writing(file);
    ASSERT_TRUE(fd) << fd.error().display();
    ASSERT_TRUE(core::platform::flush_file(*fd));
#ifdef _WIN32
    ::_close(*fd);
#else
    ::close(*fd);
#endif
    ASSERT_TRUE(core::platform::rename_replace(file, folder / "moved.pak"));
    EXPECT_EQ(read_file(folder / "moved.pak"), "first");
    EXPECT_TRUE(core::remove_file_only(folder / "moved.pak"));
    EXPECT_EQ(core::platform::file_info(folder / "moved.pak").kind, core::platform::FileKind::Missing);
}

// A game file deeper than 260 characters is written, verified and put in place
// by the engine, found in place by the next run, and replaced when damaged.
class LongPathSync : public testsupport::SyncFixture {};

TEST_F(LongPathSync, AGameFileBeyond260CharactersIsWrittenVerifiedAndPlaced) {
    const std::string name = deep_folders() + "data.pak";
    const std::string bytes = content(300000, 17);
    serve(name, bytes);
    ASSERT_GT(local(name).native().size(), 300u);

    auto first = run();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->files_downloaded, 1u);
    EXPECT_EQ(read_file(local(name)), bytes);

    auto second = run();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->files_downloaded, 0u) << "the file in place was not recognised";
    EXPECT_EQ(file_requests(), 1u);

    put_local(name, "damaged");
    auto third = run();
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->files_downloaded, 1u);
    EXPECT_EQ(read_file(local(name)), bytes);
}
