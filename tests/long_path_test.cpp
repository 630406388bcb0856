// Paths past Windows' old limit of 260 characters: the extended-length form
// as a table of texts (every platform), the platform's file calls and a real
// synchronisation of a game file that deep (every platform; on Windows the
// calls go through the extended form).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "core/net/download_sink.hpp"
#include "core/platform/common.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/sync/chunker.hpp"
#include "support/content.hpp"
#include "support/sync_fixture.hpp"

namespace fs = std::filesystem;
using testsupport::content;
using testsupport::read_file;

namespace {

// Five folders of 60 characters: any game folder below them is past 260.
std::string deep_folders() {
    std::string out;
    // Letters a to e give five segments of 60 characters plus a slash, 305 characters in all, so
    // the text alone is past 300 before the temporary folder's own path is prepended.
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
    // Worked case: C:\..\..\Games has two .. segments that would climb past the drive root; they
    // are dropped there, giving \\?\C:\Games, and a share's \\server\share root is held the same
    // way.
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
        // The wide name goes through fs::path to narrow text so a failing case is labelled in the
        // test output.
        SCOPED_TRACE(fs::path(c.name).string());
        EXPECT_EQ(core::platform::extended_length_path(c.path), c.expected);
    }
}

// The platform's own file calls on a file 300 characters deep.
TEST(LongPaths, PlatformFileCallsReachPast260Characters) {
    testsupport::TempDir dir;
    const fs::path folder = dir.path() / core::path_from_utf8(deep_folders());
    fs::create_directories(folder);
    // Measured in native characters, the unit the old limit counts in; an assert stops the test
    // rather than let the later checks run on a path that is not deep.
    ASSERT_GT(folder.native().size(), 300u);
    EXPECT_TRUE(core::platform::probe_folder_writable(folder));

    const fs::path file = folder / "data.pak";
    // Five bytes are written, which is where the size of 5 and the digest of "first" below come
    // from.
    ASSERT_TRUE(core::write_file_atomic(file, "first"));
    EXPECT_EQ(core::read_file_text(file).value_or("?"), "first");
    // file_info reports on the file itself; at the end of the test it reports absence as the
    // Missing kind rather than as an error.
    const core::platform::FileInfo info = core::platform::file_info(file);
    EXPECT_EQ(info.kind, core::platform::FileKind::Regular);
    EXPECT_TRUE(info.plain);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(core::sha256_file_hex(file).value_or("?"), core::sha256_hex("first"));

    // Opening an existing file, flushing and closing exercises the handle calls at this depth; the
    // open's error text is streamed so a failure says why.
    auto opened = core::platform::File::open_existing(file);
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(opened->flush());
    ASSERT_TRUE(opened->close());
    {
        // Closed before the rename: Windows refuses to rename a file open without delete sharing.
        std::ifstream in(core::platform::stream_path(file), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first");
    }
    std::string whole;
    // The chunk callback ignores each chunk; only the whole-file digest written through the last
    // argument is checked, and it must match hashing the text directly.
    ASSERT_TRUE(core::chunk_file(
        file, [](const core::FileChunk&) {}, &whole));
    EXPECT_EQ(whole, core::sha256_hex("first"));

    // The file is moved within the deep folder, then deleted; file_info afterwards must report
    // Missing, not fail.
    ASSERT_TRUE(core::platform::rename_replace(file, folder / "moved.pak"));
    EXPECT_EQ(read_file(folder / "moved.pak"), "first");
    EXPECT_TRUE(core::platform::remove_file(folder / "moved.pak"));
    EXPECT_EQ(core::platform::file_info(folder / "moved.pak").kind, core::platform::FileKind::Missing);
}

// The engine's folder, size, free-space, removal and listing calls, each at a
// short and a 300-character path: the deep one is where the Windows build must
// use the extended form (MinGW's own folder listing fails there even under Wine).
class PlatformFiles : public ::testing::TestWithParam<bool> {
  protected:
    // Gives the deep folder when the parameter is true and a plain "short" one when false, under
    // the fixture's temporary folder; create_directories does not throw when the folder exists, so
    // a test may call this more than once.
    fs::path base() const {
        const fs::path out =
            dir.path() / (GetParam() ? core::path_from_utf8(deep_folders()) : fs::path("short"));
        fs::create_directories(out);
        return out;
    }
    testsupport::TempDir dir;
};

// Bool runs every test with false, then true; the name generator labels the two runs Short and
// Deep.
INSTANTIATE_TEST_SUITE_P(Depths, PlatformFiles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Deep" : "Short"; });

TEST_P(PlatformFiles, CreateFoldersMakesEveryMissingParentAndRefusesAFileInTheWay) {
    struct Case {
        const char* name;
        const char* file_before;  // "" for none
        const char* folder;
        bool made;
    };
    // The cases share one root and run in order, so "already there" finds one/two made by the
    // first case, and "a file above it" must fail because blocker is a file, not a folder.
    const Case cases[] = {
        {"three missing levels", "", "one/two/three", true},
        {"already there", "", "one/two", true},
        {"trailing separator", "", "four/five/", true},
        {"a file in its place", "taken", "taken", false},
        {"a file above it", "blocker", "blocker/below", false},
    };
    const fs::path root = base();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants a one-byte file at the case's file_before name, so create_folders meets a file
        // where the folder or one of its parents must go.
        if (*c.file_before)
            testsupport::write_file(root / c.file_before, "x");
        const fs::path folder = root / core::path_from_utf8(c.folder);
        auto made = core::platform::create_folders(folder);
        EXPECT_EQ(made.has_value(), c.made) << (made ? "" : made.error().display());
        // Checked on disk too, so a call that reports success without making the folder, or makes
        // it while reporting failure, is caught.
        EXPECT_EQ(fs::is_directory(folder), c.made);
    }
}

TEST_P(PlatformFiles, TargetInfoSaysWhatIsThere) {
    const fs::path root = base();
    testsupport::write_file(root / "data.pak", "12345");
    fs::create_directories(root / "folder");

    // A 5-byte file must give Regular and size 5, a folder Folder; a missing name is an error
    // result rather than a Missing kind.
    auto file = core::platform::target_info(root / "data.pak");
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->kind, core::platform::FileKind::Regular);
    EXPECT_EQ(file->size, 5u);
    auto folder = core::platform::target_info(root / "folder");
    ASSERT_TRUE(folder) << folder.error().display();
    EXPECT_EQ(folder->kind, core::platform::FileKind::Folder);
    EXPECT_FALSE(core::platform::target_info(root / "missing"));
#ifndef _WIN32
    // Followed as fs::status follows them: a link to a good file is a good file.
    fs::create_symlink(root / "data.pak", root / "link");
    auto linked = core::platform::target_info(root / "link");
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind, core::platform::FileKind::Regular);
    EXPECT_EQ(linked->size, 5u);
    // A link whose target does not exist is followed to nothing, so it fails like a missing name.
    fs::create_symlink(root / "gone", root / "dangling");
    EXPECT_FALSE(core::platform::target_info(root / "dangling"));
#endif
}

TEST_P(PlatformFiles, RemoveFileTakesFilesAndEmptyFoldersAndNothingElse) {
    const fs::path root = base();
    testsupport::write_file(root / "data.pak", "x");
    testsupport::write_file(root / "full/inside", "x");
    fs::create_directories(root / "empty");
    struct Case {
        const char* name;
        bool removed;
        bool gone;
    };
    // Worked order: data.pak goes, a missing name counts as removed, the empty folder goes, and
    // the folder holding inside is refused and stays, so both booleans are false for it.
    const Case cases[] = {
        {"data.pak", true, true},
        {"missing", true, true},
        {"empty", true, true},
        {"full", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::platform::remove_file(root / c.name).has_value(), c.removed);
        EXPECT_EQ(core::platform::file_info(root / c.name).kind == core::platform::FileKind::Missing, c.gone);
    }
    EXPECT_EQ(read_file(root / "full/inside"), "x");
#ifndef _WIN32
    fs::create_symlink(root / "full/inside", root / "link");
    EXPECT_TRUE(core::platform::remove_file(root / "link"));
    // symlink_status looks at the link itself, so this shows the link entry is gone; the next line
    // shows its target still holds x.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_EQ(read_file(root / "full/inside"), "x") << "the link's target went too";
#endif
}

TEST_P(PlatformFiles, ListsEveryNameOfAFolder) {
    const fs::path root = base();
    testsupport::write_file(root / "a.pak", "x");
    testsupport::write_file(root / "b.pak.part", "x");
    fs::create_directories(root / "sub");
    std::set<std::string> names;
    // The callback receives bare names, not full paths, as the expected set shows: a file, a .part
    // file and a subfolder, with no . or .. entries.
    auto listed = core::platform::for_each_in_folder(
        root, [&](const fs::path& name) { names.insert(core::path_to_text(name)); });
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_EQ(names, (std::set<std::string>{"a.pak", "b.pak.part", "sub"}));

    bool called = false;
    // A missing folder is an error result and the callback never runs.
    EXPECT_FALSE(
        core::platform::for_each_in_folder(root / "missing", [&](const fs::path&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST_P(PlatformFiles, FreeSpaceOfTheFolderItsVolume) {
    const fs::path root = base();
    auto available = core::platform::free_space(root);
    ASSERT_TRUE(available) << available.error().display();
    EXPECT_GT(*available, 0u);
    std::error_code ec;
    // fs::space on the short temporary folder is the reference, since the deep folder lies on the
    // same volume.
    const auto short_space = fs::space(dir.path(), ec);
    ASSERT_FALSE(ec);
    // The same volume; other programs write meanwhile, so only about the same.
    const auto diff = *available > short_space.available ? *available - short_space.available
                                                         : short_space.available - *available;
    EXPECT_LT(diff, 1ull << 30);
    EXPECT_FALSE(core::platform::free_space(root / "missing"));
}

// A game file past 260 characters, below a deep game folder and a deep entry
// path: written, verified and put in place by the engine, found right by the
// next run and by a verification alone, replaced when damaged; its partials
// there are continued and, once not needed, found by the folder scan and removed.
class LongPathSync : public testsupport::SyncFixture {
  protected:
    // The game folder sits below the five deep folders and the entry name begins with them again,
    // so the local file's path is over 610 characters, which the first test checks against 600.
    void SetUp() override { game = dir.path() / core::path_from_utf8(deep_folders()) / "game"; }

    const std::string name = deep_folders() + "data.pak";
    const std::string bytes = content(300000, 17);
};

TEST_F(LongPathSync, AGameFileBeyond260CharactersIsWrittenVerifiedAndRepaired) {
    serve(name, bytes);
    ASSERT_GT(local(name).native().size(), 600u);

    // First run: the one file is downloaded and written in place, and verifying the entries
    // against the game folder finds no differing index.
    auto first = run();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->files_downloaded, 1u);
    EXPECT_EQ(read_file(local(name)), bytes);
    EXPECT_TRUE(core::find_differing_entries(game, entries, 2).empty())
        << "verification did not find it right";

    // Second run: nothing is downloaded and the server still has seen only one file request, so
    // the file in place was recognised without a fetch.
    auto second = run();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->files_downloaded, 0u) << "the file in place was not recognised";
    EXPECT_EQ(file_requests(), 1u);

    // Damaging the file makes the verification report index 0, the only entry; the third run
    // downloads it again and leaves no .part file beside it.
    put_local(name, "damaged");
    EXPECT_EQ(core::find_differing_entries(game, entries, 2), std::vector<std::size_t>{0});
    auto third = run();
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_EQ(third->files_downloaded, 1u);
    EXPECT_EQ(read_file(local(name)), bytes);
    EXPECT_TRUE(core::find_differing_entries(game, entries, 2).empty());
    EXPECT_EQ(core::platform::file_info(local(name + ".part")).kind, core::platform::FileKind::Missing);
}

TEST_F(LongPathSync, APartialThatDeepIsContinuedAndAStaleOneRemoved) {
    server.on("GET", testsupport::route(name),
              [this](const testsupport::RecordedRequest& r) { return testsupport::range_reply(bytes, r); });
    expect(name, bytes);
    // The partial holds the first 100000 of 300000 bytes, so the continuation must ask for
    // bytes=100000- and fetch the other 200000.
    put_local(name + ".part", bytes.substr(0, 100000));

    auto resumed = run(1);
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(range_headers(testsupport::route(name)), std::vector<std::string>{"bytes=100000-"});
    // bytes_downloaded equals the full 300000 although only 200000 were fetched, so the progress
    // counts the bytes already in the partial.
    EXPECT_EQ(resumed->bytes_downloaded, bytes.size());
    EXPECT_EQ(read_file(local(name)), bytes);

    // Not in any record: only the listing of the entry's folder finds it.
    put_local(name + ".part", "left behind");
    auto clean = run(1);
    ASSERT_TRUE(clean) << clean.error().display();
    // With the file already right the run downloads nothing, yet it removes the stale partial and
    // leaves the file untouched.
    EXPECT_EQ(clean->files_downloaded, 0u);
    EXPECT_EQ(core::platform::file_info(local(name + ".part")).kind, core::platform::FileKind::Missing)
        << "the stale partial past 260 characters was not found";
    EXPECT_EQ(read_file(local(name)), bytes);
}
