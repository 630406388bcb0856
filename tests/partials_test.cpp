// Partial downloads against a game folder that holds what the launcher did not
// make: links in place of partials, manifests whose names collide, foreign
// "*.part" files, folders that are far more than a game folder.
#include "core/sync/partials.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/sync/run_sync.hpp"
#include "support/gzip.hpp"
#include "support/sync_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LauncherError;
using core::ManifestEntry;
// The sync fixture's pieces: content, route, tree, part_files, the replies, eventually.
using namespace testsupport;

namespace {

// outside is a folder under the fixture's temporary folder where planted links point, so a run
// reaching through them shows up there.
class Partials : public testsupport::SyncFixture {
  protected:
    fs::path outside = dir / "outside";
};

}  // namespace

// Worked naming: an entry gets its path plus .part unless that name is listed, compared ignoring
// case and trailing dots and spaces, so "A.PART" or "a.part. " also block "a.part"; a blocked
// entry gets its path, a dot, 16 hex characters and .part, with -1 added when even that is listed,
// and one path listed twice shares one partial.
TEST(PartialPlan, NamesEachEntryAPartialNoOtherEntryOrListedFileHas) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> partials;
    };
    // The first 16 hex characters of the SHA-256 of "a", which here is both the entry's path and
    // the text its digest is made from.
    const std::string a_hex = core::sha256_hex("a").substr(0, 16);
    const Case cases[] = {
        {"plain names", {"a", "d/b.pak"}, {"a.part", "d/b.pak.part"}},
        {"a listed file named like a partial", {"a", "a.part"}, {"a." + a_hex + ".part", "a.part.part"}},
        {"names that differ in case only", {"a", "A.PART"}, {"a." + a_hex + ".part", "A.PART.part"}},
        {"trailing dots and spaces", {"a", "a.part. "}, {"a." + a_hex + ".part", "a.part. .part"}},
        {"the renamed partial is listed too",
         {"a", "a.part", "a." + a_hex + ".part"},
         {"a." + a_hex + "-1.part", "a.part.part", "a." + a_hex + ".part.part"}},
        {"one path twice shares one partial", {"x", "x"}, {"x.part", "x.part"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ManifestEntry> entries;
        for (const auto& p : c.paths)
            entries.push_back(ManifestEntry{core::sha256_hex(p), p, 1, 0});
        const core::PartialPlan plan(entries);
        std::set<std::uint64_t> partial_keys;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(plan.partial_of(i), c.partials[i]);
            EXPECT_FALSE(plan.is_listed(plan.partial_of(i)));
            // The number of distinct partial keys must equal the number of distinct slots, one
            // partial per slot.
            partial_keys.insert(core::name_key(plan.partial_of(i)));
        }
        std::set<std::uint64_t> slots;
        for (std::size_t i = 0; i < entries.size(); ++i)
            slots.insert(plan.slot_of(i));
        EXPECT_EQ(partial_keys.size(), slots.size()) << "one partial per file named";
    }
}

#ifndef _WIN32  // MinGW's std::filesystem cannot make links
TEST_F(Partials, APartialThatIsALinkIsReplacedNeverWrittenThrough) {
    // Each case plants something at data/foo.bin.part that the launcher did not make; the run must
    // download the file from scratch and leave the outside folder's tree and contents as they
    // were.
    const std::string good = content(200000, 1);
    struct Case {
        const char* name;
        std::function<void(const fs::path& partial, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"link to a file outside",
         [&](const fs::path& partial, const fs::path& out) {
             testsupport::write_file(out / "victim.txt", "the player's letter");
             fs::create_symlink(out / "victim.txt", partial);
         }},
        {"link to the start of the right bytes (would be continued)",
         [&](const fs::path& partial, const fs::path& out) {
             testsupport::write_file(out / "victim.txt", good.substr(0, 50000));
             fs::create_symlink(out / "victim.txt", partial);
         }},
        {"dangling link", [](const fs::path& partial,
                             const fs::path& out) { fs::create_symlink(out / "created.txt", partial); }},
        {"link to a folder outside",
         [](const fs::path& partial, const fs::path& out) {
             testsupport::write_file(out / "folder" / "keep.txt", "kept");
             fs::create_directory_symlink(out / "folder", partial);
         }},
        {"second name of a file outside",
         [&](const fs::path& partial, const fs::path& out) {
             testsupport::write_file(out / "victim.txt", good.substr(0, 50000));
             fs::create_hard_link(out / "victim.txt", partial);
         }},
    };
    const fs::path base_game = game;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Each case gets its own game and outside subfolders, so what an earlier case planted
        // cannot affect a later one.
        game = base_game / std::to_string(i);
        const fs::path out = outside / std::to_string(i);
        fs::create_directories(out);
        fs::create_directories(local("data"));
        cases[i].plant(local("data/foo.bin.part"), out);
        // Snapshot of the outside tree and of every file's bytes; names ending in / are folders
        // and have no contents to read.
        const std::set<std::string> outside_before = tree(out);
        std::map<std::string, std::string> contents;
        for (const auto& f : outside_before)
            if (!f.ends_with("/"))
                contents[f] = testsupport::read_file(out / f);

        entries.clear();
        server.on("GET", route("data/foo.bin"),
                  [good](const RecordedRequest& r) { return range_reply(good, r); });
        expect("data/foo.bin", good);
        server.clear_requests();
        auto summary = run(1);
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(local("data/foo.bin")), good);
        // One request with an empty Range header: the partial was not continued, even in the case
        // whose link target holds the file's first 50000 bytes.
        EXPECT_EQ(range_headers(route("data/foo.bin")), std::vector<std::string>{""});
        EXPECT_EQ(tree(out), outside_before);
        for (const auto& [f, bytes] : contents)
            EXPECT_EQ(testsupport::read_file(out / f), bytes) << f;
    }
}
#endif

TEST_F(Partials, NamesThatCollideStillEndWithEveryFileRight) {
    // Two workers once shared "a.part.part" here; with a slow server one renamed
    // it into place while the other still wrote, and the run said "ok".
    const std::vector<std::vector<std::string>> manifests = {
        {"a", "a.part"},
        {"a", "A.part"},
        {"a", "a.part", "a.part.part"},
        {"d/x.pak", "d/x.pak.part", "d/X.PAK.PART.part"},
    };
    const fs::path base_game = game;
    unsigned seed = 1;
    for (std::size_t m = 0; m < manifests.size(); ++m) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("manifest " + std::to_string(m) + ", round " + std::to_string(round));
            // A fresh game folder per manifest and round and a new seed for every file, so each
            // round downloads all files anew with distinct contents.
            game = base_game / (std::to_string(m) + "-" + std::to_string(round));
            entries.clear();
            std::map<std::string, std::string> files;
            for (const auto& path : manifests[m]) {
                files[path] = content(60000, seed++);
                Reply reply = file_reply(files[path]);
                // 4096-byte pieces with a 1 ms pause each keep downloads slow enough for four
                // workers to overlap on names that collide.
                reply.chunk = 4096;
                reply.chunk_pause = 1ms;
                server.on("GET", route(path), reply);
                expect(path, files[path]);
            }
            cancel = false;
            auto summary = run(4);
            ASSERT_TRUE(summary) << summary.error().display();
            for (const auto& [path, bytes] : files)
                EXPECT_EQ(testsupport::read_file(local(path)), bytes) << path;
            // Only the listed files remain: no partial of any name may be left behind, though
            // folders may.
            for (const auto& name : tree(game))
                EXPECT_TRUE(name.ends_with("/") || files.contains(name)) << "left behind: " << name;
        }
    }
}

TEST_F(Partials, OnePathListedWithTwoContentsFailsInsteadOfReportingSuccess) {
    // Each entry's download is right on its own: the server answers the two
    // requests with the two contents in turn.
    const std::string one = content(1000, 1), other = content(1000, 2);
    expect("x.bin", one);
    expect("x.bin", other);
    // The counter sits behind a shared pointer so the copied handler keeps one count across
    // requests; even counts get one, odd counts other.
    auto served = std::make_shared<std::atomic<int>>(0);
    server.on("GET", route("x.bin"),
              [=](const RecordedRequest&) { return file_reply((*served)++ % 2 == 0 ? one : other); });
    auto summary = run(2);
    // Both entries download, each correct against its own digest, yet the run must fail with the
    // collision message and end in the Failed phase.
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(),
              "verification failed for x.bin: another listed file with other contents takes its place here");
    EXPECT_EQ(progress.phase.load(), core::SyncPhase::Failed);
}

TEST_F(Partials, ForeignPartFilesSurviveEveryEndOfARun) {
    // A game folder set to a folder that also holds the player's things.
    const std::vector<std::string> foreign = {"ubuntu-24.04.iso.part",     "Documents/thesis.part",
                                              "backups/disk.img.part.001", "Steam/steamapps/depot.part",
                                              "data/notes.txt.part",       "data/old.pak.part.2"};
    for (const auto& f : foreign)
        put_local(f, "the player's " + f);
    const std::string pak = content(300000, 9);
    expect("data/game.pak", pak);

    struct Ending {
        const char* name;
        std::function<void()> arrange;
        bool succeeds;
        bool cancel_while_downloading = false;
    };
    // The endings run in order on one game folder: a 404, a cancel once the first bytes arrive, a
    // UINT64_MAX entry that fails the space check, then success after resize(1) drops that entry
    // again.
    const Ending endings[] = {
        {"failure", [&] { server.on("GET", route("data/game.pak"), Reply{.status = 404}); }, false},
        {"cancel", [&] { server.on("GET", route("data/game.pak"), slow_reply(pak)); }, false, true},
        {"disk space",
         [&] {
             entries.push_back(ManifestEntry{core::sha256_hex("x"), "huge.bin", UINT64_MAX, 0});
         },
         false},
        {"success",
         [&] {
             entries.resize(1);
             server.on("GET", route("data/game.pak"),
                       [pak](const RecordedRequest& r) { return range_reply(pak, r); });
         },
         true},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.name);
        cancel = false;
        progress.bytes_downloaded = 0;
        e.arrange();
        std::thread canceller;
        // The canceller waits until progress shows downloaded bytes, so the cancel lands while the
        // file is being written.
        if (e.cancel_while_downloading)
            canceller = std::thread([this] {
                eventually([&] { return progress.bytes_downloaded.load() > 0; });
                cancel = true;
            });
        auto summary = run(2);
        if (canceller.joinable())
            canceller.join();
        EXPECT_EQ(summary.has_value(), e.succeeds) << (summary ? "" : summary.error().display());
        // After every ending, success included, each foreign file keeps its exact text.
        for (const auto& f : foreign)
            EXPECT_EQ(testsupport::read_file(local(f)), "the player's " + f) << f;
    }
    EXPECT_EQ(testsupport::read_file(local("data/game.pak")), pak);
}

TEST_F(Partials, APartialOfAnEntryNoLongerListedIsRemovedOnlyWhenRecorded) {
    // 2 << 20 is 2097152 bytes, served slowly so the cancel after the first bytes finds the
    // download unfinished.
    const std::string pak = content(2 << 20, 3);
    expect("old.pak", pak);
    server.on("GET", route("old.pak"), slow_reply(pak));
    std::thread canceller([this] {
        eventually([&] { return progress.bytes_downloaded.load() > 0; });
        cancel = true;
    });
    auto cancelled = run(1);
    canceller.join();
    ASSERT_FALSE(cancelled);
    // The cancelled run leaves old.pak.part behind for the next run to deal with.
    ASSERT_TRUE(fs::exists(local("old.pak.part")));
    // mine.part was never recorded and must survive; the .tmp file has the name and text of a
    // record write cut off before its rename.
    put_local("mine.part", "never recorded");
    put_local(".veyl_partials.tmp", "a record write killed before its rename");

    // The next release drops old.pak: its partial goes, the player's file stays.
    entries.clear();
    serve("new.pak", content(1000, 4));
    cancel = false;
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().display();
    // Only mine.part and new.pak remain: old.pak.part, recorded before the cancel, and the
    // leftover .tmp file are both gone.
    EXPECT_EQ(tree(game), (std::set<std::string>{"mine.part", "new.pak"}));
}

TEST_F(Partials, SizesThatOverflowWhenSummedFailTheSpaceCheckBeforeAnyRequest) {
    // half is 2^63, so two of them sum to exactly 2^64, and UINT64_MAX plus 2 wraps too; these and
    // UINT64_MAX alone must all fail the space check.
    const std::uint64_t half = std::uint64_t{1} << 63;
    const std::vector<std::vector<std::uint64_t>> cases = {{half, half}, {UINT64_MAX}, {UINT64_MAX, 2}};
    for (const auto& sizes : cases) {
        SCOPED_TRACE(sizes.size());
        entries.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string path = "big" + std::to_string(i) + ".pak";
            server.on("GET", route(path), file_reply(content(4096, 1)));
            entries.push_back(ManifestEntry{core::sha256_hex("x"), path, sizes[i], 0});
        }
        server.clear_requests();
        cancel = false;
        auto summary = run();
        ASSERT_FALSE(summary);
        EXPECT_TRUE(summary.error().display().starts_with("io error: not enough disk space: "))
            << summary.error().display();
        // The total to download shows UINT64_MAX, the sum held at the top instead of wrapping to a
        // small number such as 0 for half plus half.
        EXPECT_EQ(progress.bytes_to_download.load(), UINT64_MAX);
        // No file request is made: the space check comes before any download.
        EXPECT_EQ(file_requests(), 0u);
    }
}

namespace {

class FolderChoice : public ::testing::Test {
  protected:
    // Every test serves a one-line manifest with x.bin of size 1, so a refusal can be told apart
    // by no request at all reaching the server.
    FolderChoice() {
        const std::string text = core::sha256_hex("x") + " 1 0 x.bin\n";
        server.on("GET", "/api/v1/manifest.gz", Reply{.body = testsupport::gzip(text)});
    }
    // Each call gets fresh progress and an unset cancel flag, so calls share no state.
    core::SyncOutcome sync(const fs::path& game) {
        auto progress = std::make_shared<core::SyncProgress>();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        return core::run_sync(server.base_url(), game, "1", progress, cancel, 2,
                              testsupport::test_timeouts());
    }
    testsupport::TestServer server;
    testsupport::TempDir dir;
};

// Points the home folder at a temporary one for the test's duration.
class HomeAt {
  public:
    // Saves the current value of the home variable, USERPROFILE on Windows and HOME elsewhere,
    // then points it at home; the destructor writes the saved value back.
    explicit HomeAt(const fs::path& home) {
#ifdef _WIN32
        m_name = L"USERPROFILE";
        if (const wchar_t* old = ::_wgetenv(m_name))
            m_old = old;
        ::_wputenv_s(m_name, home.c_str());
#else
        if (const char* old = std::getenv("HOME"))
            m_old = old;
        ::setenv("HOME", home.c_str(), 1);
#endif
    }
    ~HomeAt() {
#ifdef _WIN32
        ::_wputenv_s(m_name, m_old.c_str());
#else
        ::setenv("HOME", m_old.c_str(), 1);
#endif
    }

  private:
#ifdef _WIN32
    const wchar_t* m_name;
    std::wstring m_old;
#else
    std::string m_old;
#endif
};

}  // namespace

TEST_F(FolderChoice, ARootOrTheHomeFolderIsRefusedBeforeAnyRequest) {
    const fs::path home = dir / "home";
    fs::create_directories(home / "sub");
    HomeAt home_at(home);
    // The root of the current folder's drive, and its text as the error message prints it.
    const fs::path root = fs::current_path().root_path();
    const std::string root_text = core::path_to_text(root);
    struct Case {
        fs::path folder;
        std::string error;
    };
    // home/sub/.. names the home folder and is refused too, with the path printed as given, not
    // resolved.
    const Case cases[] = {
        {root, "config error: the game folder cannot be the root of a drive (" + root_text +
                   "); choose a folder of its own"},
        {home, "config error: the game folder cannot be your home folder (" + core::path_to_text(home) +
                   "); choose a folder of its own"},
        {home / "sub" / "..", "config error: the game folder cannot be your home folder (" +
                                  core::path_to_text(home / "sub" / "..") + "); choose a folder of its own"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        auto outcome = sync(c.folder);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error().display(), c.error);
        // Each refusal comes before any request, the manifest's included.
        EXPECT_TRUE(server.requests().empty());
    }
    // The refused runs leave the home folder with nothing but sub in it.
    EXPECT_EQ(tree(home), std::set<std::string>{"sub/"});

    // A folder of its own inside the home folder is fine.
    server.on("GET", "/api/v1/files/x.bin", file_reply("x"));
    auto outcome = sync(home / "Games" / "Quorvale");
    EXPECT_TRUE(outcome.result) << outcome.result.error().display();
}
