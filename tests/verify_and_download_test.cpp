#include "core/sync/verify_and_download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <signal.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "core/settings/config.hpp"
#include "core/sync/batch_download.hpp"
#include "core/sync/run_sync.hpp"
#include "support/gzip.hpp"
#include "support/run_program.hpp"
#include "support/sync_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::LauncherError;
using core::ManifestEntry;
using core::SyncPhase;
// The sync fixture's pieces: content, route, tree, part_files, the replies, eventually.
using namespace testsupport;
using SyncEngine = testsupport::SyncFixture;

TEST_F(SyncEngine, EmptyManifestCreatesTheFolderAndIsDone) {
    game = dir / "nested" / "deeper" / "game";
    auto summary = run();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_TRUE(fs::is_directory(game));
    EXPECT_EQ(summary->total_files, 0u);
    EXPECT_EQ(summary->up_to_date_files, 0u);
    EXPECT_EQ(summary->files_downloaded, 0u);
    EXPECT_EQ(summary->bytes_downloaded, 0u);
    EXPECT_EQ(progress.phase.load(), SyncPhase::Done);
    EXPECT_EQ(progress.total_files.load(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncEngine, GameFolderThatCannotBeCreatedFailsBeforeVerification) {
    testsupport::write_file(dir / "a-file", "x");
    game = dir / "a-file" / "game";
    serve("a.bin", "abc");
    progress.phase = SyncPhase::FetchingManifest;
    auto summary = run();
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().is<LauncherError::Io>()) << summary.error().display();
    EXPECT_EQ(progress.phase.load(), SyncPhase::FetchingManifest);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncEngine, FilesThatAreInPlaceAreNotRequested) {
    // More than 64 entries, so the every-64th refresh of the current file runs too.
    for (unsigned i = 0; i < 100; ++i) {
        std::string path = "data/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        std::string bytes = content(i * 37, i);
        expect(path, bytes);
        put_local(path, bytes);
    }
    // A digest written in upper case still matches the computed lower-case one.
    for (auto& c : entries[5].sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    progress.bytes_downloaded = 999;  // left over from an earlier run

    auto summary = run(4);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->total_files, 100u);
    EXPECT_EQ(summary->up_to_date_files, 100u);
    EXPECT_EQ(summary->files_downloaded, 0u);
    EXPECT_EQ(progress.phase.load(), SyncPhase::Done);
    EXPECT_EQ(progress.verified_files.load(), 100u);
    EXPECT_EQ(progress.files_to_download.load(), 0u);
    EXPECT_EQ(progress.bytes_to_download.load(), 0u);
    EXPECT_EQ(progress.bytes_downloaded.load(), 0u);
    EXPECT_EQ(progress.current_file(), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncEngine, MissingChangedAndWrongSizedFilesAreDownloadedAndOthersLeftAlone) {
    std::string in_place = content(5000, 1);
    expect("in-place.bin", in_place);
    put_local("in-place.bin", in_place);

    std::string changed = content(70000, 2);
    serve("changed.bin", changed);
    std::string one_byte_off = changed;
    one_byte_off[40000] ^= 0x01;
    put_local("changed.bin", one_byte_off);

    std::string wrong_size = content(3000, 3);
    serve("wrong-size.bin", wrong_size);
    put_local("wrong-size.bin", wrong_size.substr(0, 2999));

    serve("Data/a b.pak", content(700000, 4));  // several times the write buffer
    serve("\xC3\xA9/\xC3\xBC.txt", content(10, 5));
    serve("empty.bin", "");
    std::string upper = content(100, 6);
    serve("upper.bin", upper);
    for (auto& c : entries.back().sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    put_local("not-in-manifest.txt", "mine");
    put_local("Data/other.pak", "also mine");

    auto summary = run(3);
    ASSERT_TRUE(summary) << summary.error().display();

    std::uint64_t expected_bytes = 0;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        if (e.path != "in-place.bin")
            expected_bytes += e.size;
        EXPECT_EQ(core::sha256_hex(testsupport::read_file(local(e.path))), core::ascii_lower(e.sha256));
    }
    EXPECT_EQ(testsupport::read_file(local("not-in-manifest.txt")), "mine");
    EXPECT_EQ(testsupport::read_file(local("Data/other.pak")), "also mine");
    EXPECT_TRUE(part_files(game).empty());

    EXPECT_EQ(summary->total_files, 7u);
    EXPECT_EQ(summary->up_to_date_files, 1u);
    EXPECT_EQ(summary->files_downloaded, 6u);
    EXPECT_EQ(summary->bytes_downloaded, expected_bytes);
    EXPECT_EQ(progress.files_to_download.load(), 6u);
    EXPECT_EQ(progress.bytes_to_download.load(), expected_bytes);
    EXPECT_EQ(progress.files_downloaded.load(), 6u);
    EXPECT_GT(progress.bytes_per_second.load(), 0u);
    EXPECT_EQ(progress.phase.load(), SyncPhase::Done);
    EXPECT_EQ(progress.current_file(), "");

    // One request per file that needed it, under the percent-encoded path.
    EXPECT_EQ(file_requests(), 6u);
    EXPECT_EQ(server.count("GET", "/api/v1/files/in-place.bin"), 0u);
    EXPECT_EQ(server.count("GET", "/api/v1/files/Data/a%20b.pak"), 1u);
    EXPECT_EQ(server.count("GET", "/api/v1/files/%C3%A9/%C3%BC.txt"), 1u);
}

TEST_F(SyncEngine, EveryEntryIsFetchedExactlyOnceWhateverTheWorkerCount) {
    for (unsigned i = 0; i < 40; ++i)
        serve("pack/" + std::to_string(i) + ".dat", content(1000 + i * 2311, 100 + i));
    const fs::path base = game;
    for (unsigned workers : {0u, 1u, 6u, 16u, 1000u}) {
        SCOPED_TRACE(workers);
        game = base / std::to_string(workers);
        server.clear_requests();
        auto summary = run(workers);
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(summary->files_downloaded, 40u);
        for (const auto& e : entries) {
            EXPECT_EQ(server.count("GET", route(e.path)), 1u) << e.path;
            EXPECT_EQ(fs::file_size(local(e.path)), e.size);
        }
        EXPECT_EQ(progress.files_downloaded.load(), 40u);
        EXPECT_EQ(progress.bytes_downloaded.load(), progress.bytes_to_download.load());
        EXPECT_TRUE(part_files(game).empty());
    }
}

TEST_F(SyncEngine, EveryAttemptFailingFailsTheRunWithoutTouchingTheTarget) {
    const std::string good = content(50000, 7);
    const std::string good_digest = core::sha256_hex(good);
    const std::string other = content(50000, 8);
    struct Case {
        const char* name;
        std::string path;
        Reply reply;
        std::function<void(const fs::path& target)> prepare;
        std::size_t requests;
        std::string expected_display;  // exact, or empty to check only the variant
        bool io_error;
        std::uint64_t bytes_left;    // in bytes_downloaded after the run
        std::uint64_t partial_left;  // bytes of the kept partial ("{name}.part"), 0 for none
    };
    auto old_file = [](const fs::path& target) { testsupport::write_file(target, "old contents"); };
    const Case cases[] = {
        {"one byte too many", "too-long.bin", file_reply(good + "!"), old_file, 3,
         "verification failed for too-long.bin: size mismatch (expected 50000, got 50001)", false, 0, 0},
        {"other digest", "other.bin", file_reply(other), old_file, 3,
         "verification failed for other.bin: sha256 mismatch (expected " + good_digest + ", got " +
             core::sha256_hex(other) + ")",
         false, 0, 0},
        {"server error", "sub/broken.bin", Reply{.status = 500, .body = "oops"}, old_file, 3,
         "server error (500): download failed for sub/broken.bin", false, 0, 0},
        // Headers complete, then the connection closes with the whole body owed:
        // the status still decides the kind of error.
        {"not found, body cut off", "cut404.bin",
         Reply{.status = 404, .body = std::string(5000, 'x'), .drop_after = 0}, old_file, 3,
         "server error (404): download failed for cut404.bin", false, 0, 0},
        {"found, body cut off", "cut200.bin",
         [&] {
             Reply r = file_reply(good);
             r.drop_after = 0;
             return r;
         }(),
         old_file, 3, "", true, 0, 0},
        // Bytes of a broken transfer are kept on disk and in the count. This server
        // ignores the range asked for, so every attempt starts over and the same
        // 20000 bytes are counted once.
        {"connection dropped mid-body", "dropped.bin",
         [&] {
             Reply r = file_reply(good);
             r.drop_after = 20000;
             return r;
         }(),
         old_file, 3, "", true, 20000, 20000},
        // A file removal does not remove a directory, so the final rename keeps
        // failing; the complete partial is checked again instead of fetched again.
        {"directory where the file should be", "dir.bin", file_reply(good),
         [](const fs::path& target) { fs::create_directories(target); }, 1, "", true, 50000, 50000},
        // The parent folder cannot be created: no request, no retry.
        {"file where the parent folder should be", "blocker/x.bin", file_reply(good),
         [](const fs::path& target) { testsupport::write_file(target.parent_path(), "in the way"); }, 0, "",
         true, 0, 0},
    };
    const fs::path base = game;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        game = base / std::to_string(i);
        fs::create_directories(game);
        entries = {ManifestEntry{good_digest, c.path, good.size(), 0}};
        cancel = false;
        c.prepare(local(c.path));
        const auto before = tree(game);
        const std::string old_bytes =
            fs::is_regular_file(local(c.path)) ? testsupport::read_file(local(c.path)) : "";

        // At every request a size or digest failure of the previous attempt has
        // removed its partial and been taken back from the byte count; only bytes
        // of a broken transfer stay.
        std::mutex mutex;
        std::vector<std::pair<bool, std::uint64_t>> seen;  // (no temporary file, bytes_downloaded)
        server.on("GET", route(c.path), [&, reply = c.reply](const RecordedRequest&) {
            std::lock_guard lock(mutex);
            seen.emplace_back(part_files(game).empty(), progress.bytes_downloaded.load());
            return reply;
        });

        auto summary = run(1);
        ASSERT_FALSE(summary);
        if (c.expected_display.empty()) {
            EXPECT_TRUE(summary.error().is<LauncherError::Io>()) << summary.error().display();
        } else {
            EXPECT_EQ(summary.error().display(), c.expected_display);
        }
        EXPECT_EQ(progress.phase.load(), SyncPhase::Failed);
        EXPECT_EQ(progress.last_error(), summary.error().display());
        EXPECT_EQ(progress.files_downloaded.load(), 0u);
        EXPECT_EQ(progress.bytes_downloaded.load(), c.bytes_left);
        EXPECT_EQ(server.count("GET", route(c.path)), c.requests);
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), c.requests);
        for (std::size_t k = 0; k < seen.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(seen[k].first, k == 0 || c.partial_left == 0);
            if (c.bytes_left == 0) {
                EXPECT_EQ(seen[k].second, 0u);
            }
        }
        // The folder is as before: the target unchanged, at most the partial added,
        // under its own name and holding the first bytes of the file, and recorded.
        auto expected_tree = before;
        const fs::path partial = local(c.path + ".part");
        if (c.partial_left > 0) {
            expected_tree.insert(c.path + ".part");
            expected_tree.insert(".veyl_partials");
            EXPECT_EQ(testsupport::read_file(partial), good.substr(0, c.partial_left));
        }
        EXPECT_EQ(tree(game), expected_tree);
        if (!old_bytes.empty()) {
            EXPECT_EQ(testsupport::read_file(local(c.path)), old_bytes);
        }
    }
}

TEST_F(SyncEngine, ABodyLongerThanItsEntryIsStoppedAtTheListedSize) {
    // A correct manifest lists 5 bytes; a compromised download origin sends 16 MiB.
    const std::string listed = "12345";
    const std::string flood = listed + std::string(16 << 20, 'x');
    struct Case {
        const char* name;
        Reply reply;
        bool announced;
    } cases[] = {
        // Nothing announced: the bytes themselves must stop the transfer, at the
        // first piece (at most 64 KiB) beyond the listed size.
        {"no length announced",
         Reply{.body = flood, .content_type = "application/octet-stream", .chunked = true}, false},
        // Announced up front: refused before anything is written.
        {"length announced", file_reply(flood), true},
    };
    const fs::path base = game;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        game = base / std::to_string(i);
        fs::create_directories(game);
        entries = {ManifestEntry{core::sha256_hex(listed), "small.bin", listed.size(), 0}};
        cancel = false;
        server.on("GET", route("small.bin"), c.reply);
        // A folder with content where the temporary file goes: creating it would
        // fail with an io error, so only a refusal before writing gets through to
        // the size check.
        if (c.announced)
            testsupport::write_file(game / "small.bin.part" / "in the way", "x");
        const auto before = tree(game);

        auto summary = run(1);
        ASSERT_FALSE(summary);
        const std::string display = summary.error().display();
        const std::string prefix = "verification failed for small.bin: size mismatch (expected 5, got ";
        ASSERT_EQ(display.rfind(prefix, 0), 0u) << display;
        const std::uint64_t got = std::stoull(display.substr(prefix.size()));
        if (c.announced) {
            EXPECT_EQ(got, flood.size());
        } else {
            EXPECT_GT(got, listed.size());
            EXPECT_LE(got, 65536u);
        }
        EXPECT_EQ(progress.bytes_downloaded.load(), 0u);
        EXPECT_EQ(tree(game), before);
        EXPECT_EQ(server.count("GET", route("small.bin")), 3u);
        server.clear_requests();
    }
}

TEST_F(SyncEngine, NotFoundIsTriedThreeTimesWithPausesThenTheOtherWorkersStop) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Too large for the batch of small files: the first worker takes it.
    expect("a-missing.bin", std::string(core::batch_max_file_size + 1, 'w'));
    server.on("GET", route("a-missing.bin"), [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        return Reply{.status = 404, .body = "{\"error\":\"gone\"}"};
    });
    for (const char* name : {"b-slow.bin", "c-slow.bin", "d-slow.bin"}) {
        std::string bytes = content(1 << 20, 9);
        server.on("GET", route(name), slow_reply(bytes));
        expect(name, bytes);
    }

    auto summary = run(2);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "server error (404): download failed for a-missing.bin");
    EXPECT_EQ(progress.phase.load(), SyncPhase::Failed);
    EXPECT_EQ(progress.last_error(), summary.error().display());

    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 500ms);
    EXPECT_GE(times[2] - times[1], 750ms);
    // The second worker abandoned its slow file at its next chunk and took no
    // other; what it had received stays as the file's partial for the next run.
    EXPECT_EQ(server.count("GET", route("b-slow.bin")), 1u);
    EXPECT_EQ(server.count("GET", route("c-slow.bin")), 0u);
    EXPECT_FALSE(fs::exists(local("b-slow.bin")));
    EXPECT_EQ(part_files(game), std::vector<std::string>{"b-slow.bin.part"});
    const std::string kept = testsupport::read_file(local("b-slow.bin.part"));
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, content(1 << 20, 9).substr(0, kept.size()));
    EXPECT_EQ(progress.files_downloaded.load(), 0u);
}

// A small file fails in the batch and then in its further attempts on a lane of
// their own: the run ends after the three attempts and their pauses, without
// waiting for the workers to finish the large, slow files they are busy with.
TEST_F(SyncEngine, ASmallFileFailingEverywhereEndsTheRunWhileWorkersAreBusy) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> times;
    expect("a-missing.bin", "whatever");
    server.on("GET", route("a-missing.bin"), [&](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        times.push_back(std::chrono::steady_clock::now());
        return Reply{.status = 404, .body = "{\"error\":\"gone\"}"};
    });
    for (const char* name : {"b-slow.bin", "c-slow.bin", "d-slow.bin"}) {
        std::string bytes = content(1 << 20, 9);
        server.on("GET", route(name), slow_reply(bytes));
        expect(name, bytes);
    }

    const auto start = std::chrono::steady_clock::now();
    auto summary = run(2);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "server error (404): download failed for a-missing.bin");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "each slow file takes about 20 s";
    std::lock_guard lock(mutex);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 500ms);
    EXPECT_GE(times[2] - times[1], 750ms);
    EXPECT_EQ(server.count("GET", route("d-slow.bin")), 0u);
    EXPECT_EQ(part_files(game), (std::vector<std::string>{"b-slow.bin.part", "c-slow.bin.part"}));
}

// A file that cannot replace what is in its place (here a folder; on Windows a
// file another program holds) does not stop the others: every other file is
// placed, the run fails naming the ones left, and their complete partials stay
// for the next run, which places them without asking again.
TEST_F(SyncEngine, FilesThatCannotBePlacedAreNamedAfterTheOthersFinish) {
    const std::uint64_t large = core::batch_max_file_size + 1000;  // fetched one request at a time
    for (int i = 0; i < 12; ++i)
        serve("f" + std::to_string(i) + ".bin", content(i % 2 ? 20000 : large, i));
    struct Case {
        const char* name;
        std::vector<std::string> blocked;
        std::string display;
    };
    const Case cases[] = {
        {"a small file", {"f3.bin"}, "io error: f3.bin: "},
        {"a large and a small file", {"f0.bin", "f7.bin"}, "io error: 2 files could not be replaced ("},
    };
    const fs::path base = game;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        game = base / std::to_string(k);
        for (const auto& name : c.blocked)
            fs::create_directories(local(name) / "in-the-way");
        const std::size_t requests_before = server.requests().size();

        auto summary = run(2);
        ASSERT_FALSE(summary);
        const std::string shown = summary.error().display();
        EXPECT_EQ(shown.rfind(c.display, 0), 0u) << shown;
        for (const auto& name : c.blocked)
            EXPECT_NE(shown.find(name), std::string::npos) << shown;
        EXPECT_EQ(progress.files_downloaded.load(), entries.size() - c.blocked.size());
        EXPECT_EQ(server.requests().size() - requests_before, entries.size());
        for (const auto& entry : entries) {
            const bool blocked = std::count(c.blocked.begin(), c.blocked.end(), entry.path) > 0;
            EXPECT_EQ(fs::is_regular_file(local(entry.path)), !blocked) << entry.path;
            EXPECT_EQ(fs::exists(local(entry.path + ".part")), blocked) << entry.path;
        }

        for (const auto& name : c.blocked)
            fs::remove_all(local(name));
        const std::size_t requests_first = server.requests().size();
        ASSERT_TRUE(run(2)) << "the way is free";
        EXPECT_EQ(server.requests().size(), requests_first) << "the partials were complete";
        EXPECT_TRUE(part_files(game).empty());
    }
}

// Whatever is wrong with a small file's answer in the batch, its next attempt
// goes the one-request way and the run ends with every file right, each
// answer's bytes counted once and the failed attempt in the origin's figures.
TEST_F(SyncEngine, ASmallFileAnsweredWronglyInTheBatchIsFetchedAgainOnItsOwn) {
    const std::string good = content(50000, 3);
    struct Case {
        const char* name;
        Reply first;
        std::string second_range;  // the Range header of the second request
    };
    Reply dropped = file_reply(good);
    dropped.drop_after = 20000;
    const Case cases[] = {
        {"other bytes", file_reply(content(50000, 4)), ""},
        {"server error", Reply{.status = 500, .body = "oops"}, ""},
        {"one byte too many", file_reply(good + "!"), ""},
        {"connection dropped mid-body", dropped, "bytes=20000-"},
    };
    const fs::path base = game;
    // Counted by the server's threads; read under the lock, which orders their
    // writes before the test's later use of this stack.
    std::mutex asked_mutex;
    int asked = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        game = base / std::to_string(i);
        server.clear_requests();
        entries.clear();
        // First, so that it is among the requests in flight before this HTTP/1.1
        // server's first answer hands the rest to the workers.
        expect("small/odd.dat", good);
        for (int f = 0; f < 20; ++f)
            serve("small/" + std::to_string(f) + ".dat", content(1000 + 97 * f, 20 + f));
        {
            std::lock_guard lock(asked_mutex);
            asked = 0;
        }
        server.on("GET", route("small/odd.dat"), [&, first = c.first](const RecordedRequest& r) {
            std::lock_guard lock(asked_mutex);
            return asked++ == 0 ? first : range_reply(good, r);
        });

        auto summary = run();
        ASSERT_TRUE(summary) << summary.error().display();
        for (const auto& e : entries)
            EXPECT_EQ(core::sha256_file_hex(local(e.path)).value_or(""), e.sha256) << e.path;
        EXPECT_EQ(range_headers(route("small/odd.dat")), (std::vector<std::string>{"", c.second_range}));
        {
            std::lock_guard lock(asked_mutex);
            EXPECT_EQ(asked, 2);
        }
        EXPECT_EQ(file_requests(), 22u);
        EXPECT_EQ(progress.bytes_downloaded.load(), progress.bytes_to_download.load());
        ASSERT_EQ(summary->origins.size(), 1u);
        EXPECT_EQ(summary->origins[0].attempts, 22u);
        EXPECT_EQ(summary->origins[0].failures, 1u);
        EXPECT_TRUE(part_files(game).empty());
    }
}

TEST_F(SyncEngine, CancelDuringVerificationStopsBeforeAnyRequest) {
    for (unsigned i = 0; i < 10; ++i)
        serve("f" + std::to_string(i), content(100, i));
    cancel = true;  // pressed before the workers look at their first entry
    auto summary = run();
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().is<LauncherError::Cancelled>());
    EXPECT_EQ(summary.error().display(), "operation cancelled");
    EXPECT_EQ(progress.phase.load(), SyncPhase::Cancelled);
    EXPECT_EQ(progress.total_files.load(), 10u);
    EXPECT_EQ(progress.verified_files.load(), 0u);
    EXPECT_FALSE(progress.last_error());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncEngine, CancelKeepsEachPartialAndTheNextRunContinuesIt) {
    std::map<std::string, std::string> files;
    for (unsigned i = 0; i < 5; ++i) {
        std::string name = "big" + std::to_string(i) + ".bin";
        files[name] = content(1 << 20, 20 + i);
        server.on("GET", route(name), slow_reply(files[name]));
        expect(name, files[name]);
    }
    put_local("big4.bin", "older version");

    core::Result<core::SyncSummary> summary = core::fail(LauncherError::network("not run"));
    std::jthread runner([&] { summary = run(3); });
    // Cancel once every worker has bytes in its partial file.
    bool downloading =
        eventually([&] { return part_files(game).size() == 3 && progress.bytes_downloaded > 0; });
    cancel = true;
    runner.join();
    ASSERT_TRUE(downloading);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "operation cancelled");
    EXPECT_EQ(progress.phase.load(), SyncPhase::Cancelled);
    EXPECT_FALSE(progress.last_error());

    // One partial per file in flight, named after the file, holding its first
    // bytes; the targets are untouched.
    std::map<std::string, std::size_t> kept;
    std::set<std::string> expected_tree{"big4.bin", ".veyl_partials"};
    for (const auto& p : part_files(game)) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(p.ends_with(".bin.part"));
        const std::string name = p.substr(0, p.size() - 5);
        const std::string bytes = testsupport::read_file(local(p));
        ASSERT_TRUE(files.contains(name));
        EXPECT_GT(bytes.size(), 0u);
        EXPECT_EQ(bytes, files[name].substr(0, bytes.size()));
        kept[name] = bytes.size();
        expected_tree.insert(p);
    }
    EXPECT_EQ(kept.size(), 3u);
    EXPECT_EQ(tree(game), expected_tree);
    EXPECT_EQ(testsupport::read_file(local("big4.bin")), "older version");

    // The next run asks only for the rest of each partial, and counts the bytes
    // on disk from the start, so the bar does not fall back.
    // Handlers own what they use: the server's threads may still be finishing a
    // request while this test's locals go away.
    struct Counted {
        std::mutex mutex;
        std::map<std::string, std::uint64_t> at_request;
    };
    auto counted = std::make_shared<Counted>();
    for (const auto& [name, bytes] : files)
        server.on("GET", route(name), [this, counted, name = name, body = bytes](const RecordedRequest& r) {
            std::lock_guard lock(counted->mutex);
            counted->at_request[name] = progress.bytes_downloaded.load();
            return range_reply(body, r);
        });
    server.clear_requests();
    cancel = false;
    summary = run(1);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_downloaded, 5u);
    EXPECT_EQ(summary->bytes_downloaded, 5u << 20);
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testsupport::read_file(local(name)), bytes);
        EXPECT_EQ(
            range_headers(route(name)),
            std::vector<std::string>{kept.contains(name) ? "bytes=" + std::to_string(kept[name]) + "-" : ""});
        if (kept.contains(name)) {
            std::lock_guard lock(counted->mutex);
            EXPECT_GE(counted->at_request[name], kept[name]);
        }
    }
    EXPECT_TRUE(part_files(game).empty());
}

TEST_F(SyncEngine, ADroppedConnectionContinuesFromTheByteItReached) {
    const std::string bytes = content(300000, 31);
    expect("data/big.pak", bytes);
    server.on("GET", route("data/big.pak"), [bytes](const RecordedRequest& r) {
        if (!r.has_header("Range")) {
            Reply cut = file_reply(bytes);
            cut.drop_after = 100000;
            return cut;
        }
        return range_reply(bytes, r);
    });
    auto summary = run(1);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testsupport::read_file(local("data/big.pak")), bytes);
    EXPECT_EQ(range_headers(route("data/big.pak")), (std::vector<std::string>{"", "bytes=100000-"}));
    // The first 100000 bytes were counted once, not again on the continuation.
    EXPECT_EQ(summary->bytes_downloaded, bytes.size());
    EXPECT_TRUE(part_files(game).empty());
}

TEST_F(SyncEngine, APartialContinuesOnlyWhenItAndTheAnswerFit) {
    const std::string good = content(300000, 41);
    const std::string head = good.substr(0, 100000);
    std::string changed_head = head;
    changed_head[500] ^= 0x20;
    struct Case {
        const char* name;
        std::string partial;
        std::function<Reply(const RecordedRequest&)> answer;
        std::vector<std::string> ranges;  // the Range header of each request, "" for none
    };
    const Case cases[] = {
        {"range honoured",
         head,
         [good](const RecordedRequest& r) { return range_reply(good, r); },
         {"bytes=100000-"}},
        {"server ignores the range: starts over from byte 0",
         head,
         [good](const RecordedRequest&) { return file_reply(good); },
         {"bytes=100000-"}},
        {"Content-Range starting elsewhere",
         head,
         [good](const RecordedRequest& r) {
             if (!r.has_header("Range"))
                 return file_reply(good);
             Reply wrong = file_reply(good.substr(50000));
             wrong.status = 206;
             wrong.headers = {{"Content-Range", "bytes 50000-299999/300000"}};
             return wrong;
         },
         {"bytes=100000-", ""}},
        {"Content-Range ending before the listed size",
         head,
         [good](const RecordedRequest& r) {
             if (!r.has_header("Range"))
                 return file_reply(good);
             Reply wrong = file_reply(good.substr(100000, 100000));
             wrong.status = 206;
             wrong.headers = {{"Content-Range", "bytes 100000-199999/300000"}};
             return wrong;
         },
         {"bytes=100000-", ""}},
        {"416 range not satisfiable",
         head,
         [good](const RecordedRequest& r) {
             if (!r.has_header("Range"))
                 return file_reply(good);
             return Reply{.status = 416, .headers = {{"Content-Range", "bytes */300000"}}};
         },
         {"bytes=100000-", ""}},
        // The digest fails at the end; the next attempt starts from zero, once.
        {"partial changed on disk",
         changed_head,
         [good](const RecordedRequest& r) { return range_reply(good, r); },
         {"bytes=100000-", ""}},
        {"partial longer than the listed size",
         good + "tail",
         [good](const RecordedRequest& r) { return range_reply(good, r); },
         {""}},
        // Killed between the last byte and the rename: checked, not fetched again.
        {"partial complete", good, [good](const RecordedRequest& r) { return range_reply(good, r); }, {}},
    };
    const fs::path base = game;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        game = base / std::to_string(i);
        entries = {ManifestEntry{core::sha256_hex(good), "f.bin", good.size(), 0}};
        put_local("f.bin.part", c.partial);
        server.on("GET", route("f.bin"), c.answer);
        server.clear_requests();

        auto summary = run(1);
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(local("f.bin")), good);
        EXPECT_EQ(range_headers(route("f.bin")), c.ranges);
        EXPECT_EQ(summary->bytes_downloaded, good.size());
        EXPECT_EQ(tree(game), (std::set<std::string>{"f.bin"}));
    }
}

TEST_F(SyncEngine, APathListedTwiceIsWrittenByOneWorkerAtATime) {
    // Two entries for one path share one partial; were they downloaded at once,
    // their bytes would interleave in it and fail the digest.
    const std::string bytes = content(400000, 51);
    Reply reply = file_reply(bytes);
    reply.chunk = 16384;
    reply.chunk_pause = 2ms;
    server.on("GET", route("twice.bin"), reply);
    expect("twice.bin", bytes);
    expect("twice.bin", bytes);
    auto summary = run(2);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_downloaded, 2u);
    EXPECT_EQ(testsupport::read_file(local("twice.bin")), bytes);
    EXPECT_TRUE(part_files(game).empty());
}

TEST_F(SyncEngine, PartialsOfListedEntriesNobodyNeedsAreRemovedAndOtherFilesStay) {
    const std::string a = content(1000, 61), b = content(5000, 62), c = content(700, 63),
                      d = content(300, 64);
    expect("a.bin", a);
    put_local("a.bin", a);
    // A listed file whose name looks like a partial is a file like any other.
    expect("c.part", c);
    put_local("c.part", c);
    expect("b.bin", b);
    expect("d.bin", d);
    put_local("a.bin.part", "stale partial of a file in place");
    put_local("a.bin.part.3", "left by a launcher naming partials after workers");
    put_local("b.bin.part", b.substr(0, 1000));
    put_local("d.bin.part", d + "longer than listed");
    // Not the launcher's: no listed entry has these names, no run recorded them.
    put_local("gone.bin.part", "the player's download");
    put_local("sub/old.pak.part.3", "the player's backup");
    put_local("mine.txt", "the player's");
    const std::set<std::string> players = {"gone.bin.part", "mine.txt", "sub/", "sub/old.pak.part.3"};

    // A failed run leaves only partials of listed entries still to be fetched,
    // none longer than its entry, and records them.
    server.on("GET", route("b.bin"), Reply{.status = 503, .body = "busy"});
    auto failed = run(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "server error (503): download failed for b.bin");
    auto expected = players;
    expected.insert({".veyl_partials", "a.bin", "c.part", "b.bin.part"});
    EXPECT_EQ(tree(game), expected);
    EXPECT_EQ(testsupport::read_file(local("b.bin.part")), b.substr(0, 1000));
    EXPECT_EQ(testsupport::read_file(local(".veyl_partials")), "b.bin.part\n");

    server.on("GET", route("b.bin"), [b](const RecordedRequest& r) { return range_reply(b, r); });
    server.on("GET", route("d.bin"), file_reply(d));
    cancel = false;  // set by the failing worker of the last run
    auto summary = run(2);
    ASSERT_TRUE(summary) << summary.error().display();
    expected = players;
    expected.insert({"a.bin", "b.bin", "c.part", "d.bin"});
    EXPECT_EQ(tree(game), expected);
    EXPECT_EQ(testsupport::read_file(local("b.bin")), b);
    for (const auto& name : players) {
        if (!name.ends_with("/")) {
            EXPECT_TRUE(testsupport::read_file(local(name)).starts_with("the player's")) << name;
        }
    }
}

TEST_F(SyncEngine, DiskSpaceIsCheckedBeforeTheFirstRequest) {
    // A plain folder with room: the check passes and the file arrives.
    serve("small.bin", content(200000, 71));
    ASSERT_TRUE(run()) << "plain folder";

#ifdef _WIN32
    GTEST_SKIP() << "a small volume is made with a Linux tmpfs";
#else
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
#endif
    const fs::path volume = dir / "volume";
    fs::create_directories(volume);
    const std::string mount = "mount -t tmpfs -o size=64m tmpfs '" + volume.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        fs::path path;
        ~Unmount() { (void)std::system(("umount '" + path.string() + "'").c_str()); }
    } unmount{volume};
    game = volume / "game";
    const std::string big = content(40 << 20, 72);

    // 60 MiB listed, 64 MiB volume: fails at once, saying how much more is needed where.
    entries = {ManifestEntry{core::sha256_hex("x"), "huge.pak", 60ull << 20, 0}};
    fs::create_directories(game);
    server.clear_requests();
    const auto available = fs::space(game).available;
    auto full = run();
    ASSERT_FALSE(full);
    ASSERT_TRUE(full.error().is<LauncherError::Io>());
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>((76ull << 20) - available) / 1048576.0);
    EXPECT_EQ(full.error().display(),
              std::string("io error: not enough disk space: ") + mb + " MB more needed in " + game.string());
    EXPECT_EQ(progress.phase.load(), SyncPhase::Failed);
    EXPECT_EQ(progress.last_error(), full.error().display());
    EXPECT_TRUE(server.requests().empty());

    // 40 MiB listed with 30 MiB already on disk: only the rest has to fit.
    entries = {ManifestEntry{core::sha256_hex(big), "big.pak", big.size(), 0}};
    put_local("big.pak.part", std::string_view(big).substr(0, 30 << 20));
    server.on("GET", route("big.pak"), [big](const RecordedRequest& r) { return range_reply(big, r); });
    auto fits = run();
    ASSERT_TRUE(fits) << fits.error().display();
    EXPECT_EQ(range_headers(route("big.pak")), std::vector<std::string>{"bytes=31457280-"});
    EXPECT_EQ(fs::file_size(local("big.pak")), big.size());
}

#ifndef _WIN32  // the launcher is killed the POSIX way
TEST_F(SyncEngine, ALauncherKilledDuringADownloadContinuesWhereItsPartialEnds) {
    const std::string bytes = content(6 << 20, 81);
    expect("data/big.pak", bytes);
    Reply slow = file_reply(bytes);
    slow.chunk = 65536;
    slow.chunk_pause = 50ms;  // about five seconds for the whole file
    server.on("GET", route("data/big.pak"), [bytes, slow](const RecordedRequest& r) {
        if (r.has_header("Range"))
            return range_reply(bytes, r);
        return slow;
    });
    const fs::path child = core::platform::current_executable_path().value().parent_path() / "sync_child";
    const std::string url = server.base_url(), game_dir = game.string(), size = std::to_string(bytes.size()),
                      digest = core::sha256_hex(bytes);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(child.c_str(), "sync_child", url.c_str(), game_dir.c_str(), "data/big.pak", size.c_str(),
                digest.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const fs::path partial = local("data/big.pak.part");
    bool started = eventually([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) >= (512u << 10) && !ec;
    });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::uint64_t on_disk = fs::file_size(partial);
    ASSERT_LT(on_disk, bytes.size());
    EXPECT_FALSE(fs::exists(local("data/big.pak")));
    EXPECT_EQ(testsupport::read_file(partial), bytes.substr(0, on_disk));

    server.clear_requests();
    auto summary = run(1);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(range_headers(route("data/big.pak")),
              std::vector<std::string>{"bytes=" + std::to_string(on_disk) + "-"});
    EXPECT_EQ(testsupport::read_file(local("data/big.pak")), bytes);
    EXPECT_TRUE(part_files(game).empty());
}
#endif

TEST_F(SyncEngine, ADownloadSlowerThanTheOverallTimeoutIsNotCutOff) {
    std::string bytes = content(64 * 1024, 11);
    Reply reply = file_reply(bytes);
    reply.chunk = 8 * 1024;
    reply.chunk_pause = 100ms;
    server.on("GET", route("slow.bin"), reply);
    expect("slow.bin", bytes);
    auto summary = run(1, {.connect = 5s, .total = 300ms, .stall = 5s});
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(server.count("GET", route("slow.bin")), 1u);
    EXPECT_EQ(testsupport::read_file(local("slow.bin")), bytes);
}

TEST(PercentEncodePath, KeepsUnreservedBytesAndSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Data/a b.pak", "Data/a%20b.pak"},        {"\xC3\xA9", "%C3%A9"},
        {"AZaz09-._~/x", "AZaz09-._~/x"},          {"a+b&c%d#e?f", "a%2Bb%26c%25d%23e%3Ff"},
        {"dir/sub dir/\x7F", "dir/sub%20dir/%7F"},
    };
    for (const auto& [path, encoded] : cases)
        EXPECT_EQ(core::percent_encode_path(path), encoded) << path;
}

TEST(FilesUrl, DownloadOriginOnlyForTheDefaultServerByteForByte) {
    const std::string origin = core::default_server_origin;
    const std::string relative = "/api/v1/files/Data/a%20b.pak";
    std::string upper = origin;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other_scheme =
        origin.rfind("https://", 0) == 0 ? "http://" + origin.substr(8) : "https://" + origin;

    auto url_for = [&](const std::string& server) {
        return core::files_url(core::ApiClient::create(server), "Data/a b.pak");
    };
    EXPECT_EQ(url_for(origin), core::download_origin + relative);
    // The client's own normalisation (blanks, trailing slashes) happens first.
    EXPECT_EQ(url_for("  " + origin + "//"), core::download_origin + relative);
    for (const std::string& server :
         {other_scheme, upper, origin + "/game", std::string("http://127.0.0.1:8080")}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(url_for(server), server + relative);
    }
}

TEST(InstalledVersion, IsWrittenTrimmedAndReadBackOnlyWhenPresent) {
    TempDir dir;
    const fs::path game = dir / "new" / "game";
    EXPECT_FALSE(core::read_installed_version(game));

    ASSERT_TRUE(core::write_installed_version(game, " \t1.4.2\r\n"));
    EXPECT_EQ(testsupport::read_file(game / ".veyl_version"), "1.4.2");
    EXPECT_EQ(core::read_installed_version(game), "1.4.2");

    // A write killed before its rename leaves ".veyl_version.tmp"; the next write removes it.
    testsupport::write_file(game / ".veyl_version.tmp", "1.9-interrupted");
    ASSERT_TRUE(core::write_installed_version(game, "2.0"));
    EXPECT_EQ(testsupport::read_file(game / ".veyl_version"), "2.0");
    EXPECT_FALSE(fs::exists(game / ".veyl_version.tmp"));

    for (const std::string& stored : {std::string(""), std::string(" \r\n\t"), std::string("1.\xFF")}) {
        testsupport::write_file(game / ".veyl_version", stored);
        EXPECT_FALSE(core::read_installed_version(game)) << stored;
    }
    testsupport::write_file(game / ".veyl_version", "\n 3.1 \n");
    EXPECT_EQ(core::read_installed_version(game), "3.1");

    // A folder in its place reads as no version (its first read would fail).
    const fs::path folder_game = dir / "folder game";
    fs::create_directories(folder_game / ".veyl_version" / "inside");
    EXPECT_FALSE(core::read_installed_version(folder_game));

    testsupport::write_file(dir / "a-file", "x");
    auto failed = core::write_installed_version(dir / "a-file", "1.0");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<LauncherError::Io>());
}

namespace {

class RunSync : public ::testing::Test {
  protected:
    void manifest(const std::vector<ManifestEntry>& list) {
        std::string text;
        for (const auto& e : list)
            text += e.sha256 + " " + std::to_string(e.size) + " 0 " + e.path + "\n";
        server.on("GET", "/api/v1/manifest.gz", Reply{.body = testsupport::gzip(text)});
    }
    ManifestEntry served(std::string path, const std::string& bytes) {
        server.on("GET", route(path), file_reply(bytes));
        return ManifestEntry{core::sha256_hex(bytes), std::move(path), bytes.size(), 0};
    }
    core::SyncOutcome run(std::optional<std::string> version) {
        progress = std::make_shared<core::SyncProgress>();
        progress->phase = SyncPhase::FetchingManifest;
        cancel = std::make_shared<std::atomic<bool>>(false);
        return core::run_sync(server.base_url(), game, std::move(version), progress, cancel, 6,
                              test_timeouts());
    }

    TestServer server;
    TempDir dir;
    fs::path game = dir / "game";
    std::shared_ptr<core::SyncProgress> progress;
    std::shared_ptr<std::atomic<bool>> cancel;
};

}  // namespace

TEST_F(RunSync, EmptyManifestSucceedsAndRecordsTheVersion) {
    manifest({});
    auto outcome = run(" 1.2.3 ");
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.version, " 1.2.3 ");
    EXPECT_EQ(progress->phase.load(), SyncPhase::Done);
    EXPECT_EQ(testsupport::read_file(game / ".veyl_version"), "1.2.3");
}

TEST_F(RunSync, DownloadsTheManifestsFilesAndRecordsTheVersionOnlyOnSuccess) {
    manifest({served("client.dll", content(4000, 1)), served("data/one.pak", content(9000, 2))});
    auto outcome = run(std::nullopt);
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.result->files_downloaded, 2u);
    EXPECT_FALSE(fs::exists(game / ".veyl_version"));

    outcome = run("7");
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->files_downloaded, 0u);
    EXPECT_EQ(core::read_installed_version(game), "7");

    // A failed run leaves the previous marker alone.
    auto missing = ManifestEntry{core::sha256_hex("x"), "missing.bin", 1, 0};
    manifest({missing});
    outcome = run("8");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().display(), "server error (404): download failed for missing.bin");
    EXPECT_EQ(outcome.version, "8");
    EXPECT_EQ(core::read_installed_version(game), "7");
}

TEST_F(RunSync, ManifestFailureEndsTheRunBeforeTheEngine) {
    server.on("GET", "/api/v1/manifest.gz", Reply{.status = 503, .body = "busy"});
    auto outcome = run("9");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().display(), "server error (503): failed to download manifest.gz");
    EXPECT_EQ(outcome.version, "9");
    EXPECT_EQ(progress->phase.load(), SyncPhase::FetchingManifest);
    EXPECT_FALSE(fs::exists(game));
}

TEST_F(RunSync, FailureToWriteTheVersionMarkerIsIgnored) {
    manifest({served("a.bin", "abc")});
    fs::create_directories(game / ".veyl_version");
    auto outcome = run("5");
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.version, "5");
    EXPECT_TRUE(fs::is_directory(game / ".veyl_version"));
}

TEST_F(RunSync, ManifestPathsLeadingOutOfTheGameFolderWriteNothing) {
    // Every file route answers with the bytes the manifest promises, so only the
    // path rules stand between the server and the rest of the disk.
    const std::string payload = "payload";
    server.on_prefix("GET", "/api/v1/files/", [&](const RecordedRequest&) { return file_reply(payload); });
    fs::create_directories(dir / "outside");
    const std::string absolute = (dir / "outside" / "abs.txt").generic_string();
    const std::string d = core::sha256_hex(payload);
    std::string text;
    for (const std::string& path :
         {std::string("../escape.txt"), std::string("../../escape.txt"), std::string("sub/../../escape.txt"),
          std::string("a/b/../../../outside/x.txt"), absolute, std::string("..\\escape.txt"),
          std::string("sub\\..\\..\\escape.txt"), std::string("\\escape.txt"), std::string("C:escape.txt"),
          std::string("C:/escape.txt"), std::string("sub//x.txt"), std::string("./dot.txt"),
          std::string("sub/"), std::string(".."), std::string("ok.txt")})
        text += d + " 7 0 " + path + "\n";
    server.on("GET", "/api/v1/manifest.gz", Reply{.body = testsupport::gzip(text)});

    auto outcome = run("1");
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.result->total_files, 1u);
    EXPECT_EQ(tree(dir.path()),
              (std::set<std::string>{"game/", "game/ok.txt", "game/.veyl_version", "outside/"}));
    std::vector<std::string> file_paths;
    for (const auto& r : server.requests())
        if (r.path != "/api/v1/manifest.gz")
            file_paths.push_back(r.path);
    EXPECT_EQ(file_paths, std::vector<std::string>{"/api/v1/files/ok.txt"});
}

#ifndef _WIN32  // the order of system calls is read with strace
TEST_F(RunSync, EveryPlacedFileIsOnTheDiskBeforeTheVersionMarkerIsWritten) {
    // A power cut after the marker must not leave files the marker vouches for
    // but the disk never got: the marker makes the next start skip nothing, but
    // the launcher trusts it for the version it shows.
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace))
        GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
    manifest({served("client.dll", content(40000, 1)), served("data/one.pak", content(90000, 2)),
              served("data/sub/two.pak", content(5000, 3))});
    const fs::path trace = dir / "trace.txt";
    auto output = testsupport::run_program(
        strace,
        {"-f", "-qq", "-e", "trace=rename,renameat,renameat2,syncfs,fsync,fdatasync,sync", "-o",
         trace.string(), testsupport::helper_program("kill_child").string(), "sync", server.base_url(),
         game.string(), "3.1"},
        // LeakSanitizer cannot run under ptrace; the other sanitizers can.
        {{"ASAN_OPTIONS", "detect_leaks=0"}});
    ASSERT_EQ(output.exit_status, 0) << output.err;
    ASSERT_EQ(core::read_installed_version(game), "3.1");

    // Line numbers of the calls that place each file, flush the file system, and place the marker.
    std::vector<std::size_t> placements;
    std::optional<std::size_t> flushed, marker, marker_flushed;
    std::istringstream lines(testsupport::read_file(trace));
    std::string line;
    for (std::size_t n = 0; std::getline(lines, line); ++n) {
        // A worker's call may be split by another thread's into "<unfinished ...>" and its result.
        const bool renames = line.find("rename") != std::string::npos && line.ends_with("= 0");
        if (line.find("rename") != std::string::npos && line.find(".part\", ") != std::string::npos)
            placements.push_back(n);
        if (line.find("syncfs(") != std::string::npos && line.ends_with("= 0"))
            flushed = n;
        if (flushed && !marker && line.find("fsync(") != std::string::npos)
            marker_flushed = n;
        if (renames && line.find(".veyl_version.tmp\"") != std::string::npos)
            marker = n;
    }
    ASSERT_EQ(placements.size(), 3u) << testsupport::read_file(trace);
    ASSERT_TRUE(flushed && marker && marker_flushed) << testsupport::read_file(trace);
    for (std::size_t placed : placements)
        EXPECT_LT(placed, *flushed);
    EXPECT_LT(*flushed, *marker_flushed);
    EXPECT_LT(*marker_flushed, *marker);
}
#endif
