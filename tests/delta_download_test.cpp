// Patches of large files: the launcher fetches a file's chunk index and only the
// chunks its old copy lacks, from the reference server and from scripted
// servers that misbehave. Every case ends with the right file and checks how
// many bytes were fetched.
#include "core/sync/delta_download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/sync/chunk_index.hpp"
#include "core/sync/chunker.hpp"
#include "core/sync/delta_plan.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/nginx_process.hpp"
#include "support/sync_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::content;
using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::route;

// The delta threshold for most tests: 1 << 20 is 1048576 bytes, so the 4 to 8 MiB files here take
// the chunked path.
constexpr std::uint64_t small_threshold = 1 << 20;

// Removes `length` bytes starting at `at`; for example, cut("abcdef", 1, 2) gives "adef".
std::string cut(const std::string& s, std::size_t at, std::size_t length) {
    return s.substr(0, at) + s.substr(at + length);
}

// Overwrites in place without changing the size when the bytes fit; for example, put("abcdef", 2,
// "XY") gives "abXYef".
std::string put(std::string s, std::size_t at, const std::string& bytes) {
    return s.replace(at, bytes.size(), bytes);
}

// The exact index bytes the launcher would fetch for `data`, built through a temporary file and
// index_file; an empty string if indexing fails. Its size is what each download count includes for
// the index.
std::string index_bytes_of(const std::string& data) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "f", data);
    auto index = core::index_file(dir / "f");
    return index ? core::encode_chunk_index(*index) : std::string();
}

struct DeltaCase {
    const char* name;
    std::string old_data;
    std::string new_data;
    std::uint64_t changed;  // bytes of the new file that the old copy does not hold
    std::size_t edits;      // places where they differ
};

// Each case pairs an old copy with the new file, and gives the bytes that must be fetched and the
// number of places that differ, which the download bounds use.
std::vector<DeltaCase> delta_cases() {
    const std::string base = content(8 << 20, 1);
    std::string scattered = base;
    // Five 4096-byte overwrites, 1300 KiB apart (at 1331200, 2662400, … 6656000 bytes), so 5 edits
    // and 20480 changed bytes.
    for (std::size_t i = 1; i <= 5; ++i)
        scattered = put(scattered, i * (1300 << 10), content(4096, 10 + static_cast<unsigned>(i)));
    const std::string middle = content(1 << 20, 3);
    return {
        {"scattered edits", base, scattered, 5 * 4096, 5},
        {"insertion", base, base.substr(0, 4 << 20) + middle + base.substr(4 << 20), 1 << 20, 1},
        {"deletion", base, cut(base, 3 << 20, 1 << 20), 0, 1},
        {"truncation", base, base.substr(0, 5 << 20), 0, 1},
        {"appended tail", base, base + content(2 << 20, 4), 2 << 20, 1},
        // Old copy of another size: its first MiB is gone and junk follows its end.
        {"old copy of another size", base.substr(1 << 20) + content(3 << 20, 5), base, 1 << 20, 2},
    };
}

// The reference server publishing one large file, and a game folder with its old copy.
class RefServerDelta : public ::testing::Test {
  protected:
    // index_min_size becomes the server's chunk_index_min_size; each test passes the same value as
    // the client's delta threshold.
    void start_server(std::uint64_t index_min_size) {
        auto settings =
            refserver_test::local_settings(temp / "data" / "accounts.sqlite3", temp / "published");
        settings.chunk_index_min_size = index_min_size;
        fs::create_directories(settings.game_dir);
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    // Publishes new_data as data/big.pak under a one-entry manifest of its hash, path and size,
    // then syncs the game folder against it.
    core::Result<core::SyncSummary> sync(const std::string& new_data, std::uint64_t threshold) {
        testsupport::write_file(temp / "published" / "data" / "big.pak", new_data);
        std::vector<core::ManifestEntry> entries{
            {core::sha256_hex(new_data), "data/big.pak", new_data.size(), 0}};
        auto client = core::ApiClient::create("http://127.0.0.1:" + std::to_string(server->port()),
                                              testsupport::test_timeouts());
        // A fresh SyncProgress on every call, so bytes_to_download counts only this run; it is a
        // member so the test can read it afterwards.
        progress = std::make_unique<core::SyncProgress>();
        std::atomic<bool> cancel{false};
        return core::verify_and_download(client, temp / "game", entries, *progress, cancel, 6,
                                         core::SyncOptions{.delta_threshold = threshold});
    }
    fs::path local() const { return temp / "game" / "data" / "big.pak"; }

    testsupport::TempDir temp;
    std::unique_ptr<refserver::RefServer> server;
    std::unique_ptr<core::SyncProgress> progress;
};

TEST_F(RefServerDelta, FetchesOnlyTheChangedChunks) {
    start_server(small_threshold);
    for (const DeltaCase& c : delta_cases()) {
        SCOPED_TRACE(c.name);
        testsupport::write_file(local(), c.old_data);
        auto summary = sync(c.new_data, small_threshold);
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(local()), c.new_data);
        // A finished sync leaves no partial files behind.
        EXPECT_TRUE(testsupport::part_files(temp / "game").empty());
        // The index download counts toward bytes_downloaded, so every bound adds its size.
        const std::uint64_t index = index_bytes_of(c.new_data).size();
        // The index, the changed bytes, and at most the chunks on either side of each change.
        EXPECT_GE(summary->bytes_downloaded, index + c.changed);
        // Each edit may cost up to two whole chunks around it beyond the changed bytes.
        EXPECT_LE(summary->bytes_downloaded, index + c.changed + c.edits * 2 * core::chunk_max_size);
        // The progress total must match what was really downloaded, so the bar ends full.
        EXPECT_EQ(progress->bytes_to_download.load(), summary->bytes_downloaded);
    }
}

TEST_F(RefServerDelta, UnchangedFileFetchesNothing) {
    start_server(small_threshold);
    const std::string data = content(4 << 20, 2);
    testsupport::write_file(local(), data);
    auto summary = sync(data, small_threshold);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->files_downloaded, 0u);
    // Zero bytes means that not even the index was fetched for a file that already matches.
    EXPECT_EQ(summary->bytes_downloaded, 0u);
}

TEST_F(RefServerDelta, ShippedThresholdPatchesA64MiBFile) {
    start_server(core::delta_min_file_size);
    const std::string old_data = content(64 << 20, 6);
    // Overwrites 100000 bytes at 40 MiB of a 64 MiB file, which is exactly delta_min_file_size
    // long.
    const std::string new_data = put(old_data, 40 << 20, content(100000, 7));
    testsupport::write_file(local(), old_data);
    auto summary = sync(new_data, core::delta_min_file_size);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testsupport::read_file(local()), new_data);
    EXPECT_LE(summary->bytes_downloaded, index_bytes_of(new_data).size() + 100000 + 2 * core::chunk_max_size);
    // One byte under the threshold: the whole file, as before.
    const std::string smaller = new_data.substr(0, (64 << 20) - 1);
    auto whole = sync(smaller, core::delta_min_file_size);
    ASSERT_TRUE(whole);
    // Under the threshold, no index is fetched: the count is exactly the file size.
    EXPECT_EQ(whole->bytes_downloaded, smaller.size());
    EXPECT_EQ(testsupport::read_file(local()), smaller);
}

// A scripted server whose index and ranges can be wrong.
class DeltaFaults : public testsupport::SyncFixture {
  protected:
    // Answers "bytes=a-b" with those bytes, through `bend` when given.
    void serve_ranges(const std::string& body, std::function<Reply(Reply)> bend = {}) {
        // Without a Range header, the whole body comes back as a plain reply.
        server.on("GET", route(path), [=](const RecordedRequest& r) {
            const std::string range = r.header("Range");
            if (range.empty())
                return testsupport::file_reply(body);
            // Parses only a closed single range "bytes=a-b": substr(6) skips "bytes=", and both
            // ends are inclusive; for example, "bytes=100-199" answers with 100 bytes starting at
            // 100.
            const std::size_t dash = range.find('-');
            const std::size_t first = std::stoull(range.substr(6, dash - 6));
            const std::size_t last = std::stoull(range.substr(dash + 1));
            Reply reply = testsupport::file_reply(body.substr(first, last - first + 1));
            // A correct 206 with Content-Range "bytes a-b/total" is built first, and `bend` gets
            // the chance to spoil it afterwards.
            reply.status = 206;
            reply.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                                   "/" + std::to_string(body.size())}};
            return bend ? bend(std::move(reply)) : reply;
        });
    }
    core::Result<core::SyncSummary> sync() {
        auto client = core::ApiClient::create(server.base_url(), testsupport::test_timeouts());
        return core::verify_and_download(client, game, entries, progress, cancel, 6,
                                         core::SyncOptions{.delta_threshold = small_threshold});
    }
    // Counts GETs of the file itself that carried no Range header, which are whole downloads; the
    // ".cdx" route does not match route(path).
    std::size_t whole_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == route(path) && !r.has_header("Range");
        return n;
    }

    const std::string path = "big.pak";
    const std::string old_data = content(4 << 20, 8);
    // Two 5000-byte overwrites, at 1 MiB and at 3 MiB of the 4 MiB old copy.
    const std::string new_data = put(put(old_data, 1 << 20, content(5000, 9)), 3 << 20, content(5000, 10));
};

TEST_F(DeltaFaults, AnythingThatDoesNotAddUpFallsBackToOneWholeDownload) {
    const std::string good_index = index_bytes_of(new_data);
    std::string garbage = good_index;
    garbage[100] ^= 0x55;  // a chunk length
    struct Case {
        const char* name;
        std::optional<Reply> index;  // absent: 404
        std::function<Reply(Reply)> bend;
        std::size_t whole_gets = 1;  // requests without a range
    };
    const Case cases[] = {
        {"index missing", std::nullopt, {}},
        {"index corrupt", testsupport::file_reply(garbage), {}},
        {"index oversized",
         testsupport::file_reply(std::string(core::max_chunk_index_bytes(new_data.size()) + 1, 'x')),
         {}},
        {"index of another file", testsupport::file_reply(index_bytes_of(old_data)), {}},
        {"range answered with the whole file", testsupport::file_reply(good_index),
         [whole = new_data](Reply) { return testsupport::file_reply(whole); },
         // The 200 is the whole file, used as it comes: no second request. The copy outlives
         // the fixture for answers still being sent to connections the launcher dropped.
         0},
        {"range answered with wrong bytes", testsupport::file_reply(good_index),
         [](Reply r) {
             r.body[r.body.size() / 2] ^= 1;
             return r;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        // Clears the manifest entries before expect(path, new_data) lists the file again for this
        // case.
        entries.clear();
        expect(path, new_data);
        // Puts the old copy back, since the previous case left new_data in its place.
        put_local(path, old_data);
        // The index is served at the file's route plus ".cdx", and answers 404 when the case has
        // none.
        server.on("GET", route(path) + ".cdx", c.index ? *c.index : Reply{.status = 404});
        serve_ranges(new_data, c.bend);
        auto summary = sync();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(local(path)), new_data);
        EXPECT_EQ(whole_requests(), c.whole_gets);
        EXPECT_TRUE(testsupport::part_files(game).empty());
        // The whole file, plus what the delta fetched before it gave up.
        EXPECT_GE(summary->bytes_downloaded, new_data.size());
        // The upper bound allows the index, a delta that fetched up to a whole file's worth before
        // giving up, and the whole file.
        EXPECT_LE(summary->bytes_downloaded, 2 * new_data.size() + good_index.size());
        // The bar ends full whichever way the file came.
        EXPECT_EQ(progress.bytes_to_download.load(), summary->bytes_downloaded);
        std::size_t ranges = 0;
        for (const auto& r : server.requests()) {
            // Every request asks for a single range; no comma-separated list of ranges is sent.
            EXPECT_EQ(r.header("Range").find(','), std::string::npos);
            ranges += r.has_header("Range");
        }
        // The faults in ranges were met: the delta got as far as asking for one.
        if (c.bend) {
            EXPECT_GE(ranges, 1u);
        }
    }
}

TEST_F(DeltaFaults, CancelOrKillDuringAssemblyKeepsTheOldFileAndTheNextRunCompletes) {
    expect(path, new_data);
    put_local(path, old_data);
    server.on("GET", route(path) + ".cdx", testsupport::file_reply(index_bytes_of(new_data)));
    // The first range answer sets cancel and then trickles out in 1024-byte pieces with 20 ms
    // pauses, so the cancel lands while the file is being assembled.
    serve_ranges(new_data, [this](Reply r) {
        cancel = true;
        r.chunk = 1024;
        r.chunk_pause = std::chrono::milliseconds(20);
        return r;
    });
    auto cancelled = sync();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<core::LauncherError::Cancelled>());
    // The cancelled run leaves the old copy untouched.
    EXPECT_EQ(testsupport::read_file(local(path)), old_data);

    // What a run killed during the assembly leaves: half a file in the partial.
    testsupport::write_file(game / "big.pak.part", new_data.substr(0, new_data.size() / 2));
    server.clear_requests();
    serve_ranges(new_data);
    // Reset cancel so the second run can finish.
    cancel = false;
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testsupport::read_file(local(path)), new_data);
    // The second run finishes from the partial and the index alone, with no whole download.
    EXPECT_EQ(whole_requests(), 0u);
    // The kept half is continued: only the edit after it is fetched, with the index.
    EXPECT_LE(summary->bytes_downloaded, index_bytes_of(new_data).size() + 5000 + 2 * core::chunk_max_size);
    EXPECT_TRUE(testsupport::part_files(game).empty());
}

// The plan the launcher makes for `new_data` over `old_data`, to place partials against.
core::DeltaPlan plan_of(const std::string& old_data, const std::string& new_data) {
    // Chunks the old copy with chunk_file, indexes the new file, and plans as the launcher does;
    // returns an empty plan if indexing fails.
    testsupport::TempDir dir;
    testsupport::write_file(dir / "old", old_data);
    testsupport::write_file(dir / "new", new_data);
    std::vector<core::FileChunk> old_chunks;
    EXPECT_TRUE(core::chunk_file(dir / "old", [&](const core::FileChunk& c) { old_chunks.push_back(c); }));
    auto index = core::index_file(dir / "new");
    EXPECT_TRUE(index);
    return index ? core::plan_delta(*index, old_chunks) : core::DeltaPlan{};
}

TEST_F(DeltaFaults, AKilledDeltaContinuesFromWhereverItsPartialEnds) {
    // 8 MiB with a small edit and 1 MiB rewritten: two ranges, the second of many chunks.
    const std::string before = content(8 << 20, 31);
    const std::string after = put(put(before, 1 << 20, content(5000, 32)), 4 << 20, content(1 << 20, 33));
    const std::string index = index_bytes_of(after);
    const core::DeltaPlan plan = plan_of(before, after);
    // One fetch for the 5000-byte edit, one for the rewritten MiB.
    ASSERT_EQ(plan.fetches.size(), 2u);
    const core::DeltaFetch& big = plan.fetches[1];
    // At least four chunks in the second range, so that the boundary two chunks in lies strictly
    // inside it.
    ASSERT_GE(big.end_chunk - big.first_chunk, 4u);
    const std::uint64_t inner_chunk = plan.chunk_offset[big.first_chunk + 2];
    struct Case {
        const char* name;
        std::uint64_t kept;  // bytes of the new file a killed run left in the partial
    };
    const Case cases[] = {
        {"nothing kept", 0},
        {"inside the first range", plan.fetches[0].offset + plan.fetches[0].length / 2},
        {"at the end of a range", plan.fetches[0].offset + plan.fetches[0].length},
        {"at the start of a range", big.offset},
        {"at a chunk boundary inside a range", inner_chunk},
        {"inside a chunk inside a range", inner_chunk + 1000},
        {"near the end", after.size() - 1000},
        {"the whole file", after.size()},
    };
    expect(path, after);
    server.on("GET", route(path) + ".cdx", testsupport::file_reply(index));
    serve_ranges(after);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_local(path, before);
        // The partial holds the first `kept` bytes of the new file, next to a fresh old copy.
        testsupport::write_file(game / "big.pak.part", after.substr(0, c.kept));
        server.clear_requests();
        auto summary = sync();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(local(path)), after);
        EXPECT_EQ(whole_requests(), 0u);
        EXPECT_TRUE(testsupport::part_files(game).empty());
        // What the ranges hold beyond the kept bytes, plus at most the chunk the partial ends in.
        std::uint64_t rest = 0;
        for (const core::DeltaFetch& f : plan.fetches)
            rest += f.offset + f.length - std::min(f.offset + f.length, std::max(f.offset, c.kept));
        EXPECT_GE(summary->bytes_downloaded, index.size() + rest);
        EXPECT_LE(summary->bytes_downloaded, index.size() + rest + core::chunk_max_size);
        EXPECT_EQ(progress.bytes_to_download.load(), summary->bytes_downloaded);
    }
}

TEST_F(DeltaFaults, WithoutAnIndexAnInterruptedWholeDownloadIsStillContinued) {
    expect(path, new_data);
    put_local(path, old_data);
    testsupport::write_file(game / "big.pak.part", new_data.substr(0, new_data.size() / 2));
    server.on("GET", route(path) + ".cdx", Reply{.status = 404});
    server.on("GET", route(path),
              [&](const RecordedRequest& r) { return testsupport::range_reply(new_data, r); });
    auto summary = sync();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(testsupport::read_file(local(path)), new_data);
    // Without an index, the partial is resumed with one open-ended range starting at its size.
    EXPECT_EQ(range_headers(route(path)),
              std::vector<std::string>{"bytes=" + std::to_string(new_data.size() / 2) + "-"});
}

// A static nginx with the file and its index: what a CDN does with single ranges.
class NginxDelta : public ::testing::Test {
  protected:
    void SetUp() override {
        auto nginx = testsupport::find_nginx();
        if (!nginx)
            GTEST_SKIP() << "nginx is not installed (scripts/setup.sh front installs nginx-light)";
        fs::create_directories(temp / "nginx" / "logs");
        std::mt19937 random(std::random_device{}());
        // Tries up to 20 random ports from 20000 to 59999, rewriting the config for each, until
        // nginx starts.
        for (int tries = 0; tries < 20 && port == 0; ++tries) {
            const int candidate = 20000 + static_cast<int>(random() % 40000);
            write_conf(candidate);
            if (process.start(*nginx, temp / "nginx", candidate))
                port = candidate;
        }
        // If no port worked, nginx's error log explains why.
        ASSERT_NE(port, 0) << testsupport::read_file(temp / "nginx" / "logs" / "error.log");
    }
    // The log format records the body bytes sent and the quoted Range header of each request, and
    // every temp path lies under the test prefix.
    void write_conf(int candidate) {
        const std::string prefix = (temp / "nginx").string();
        std::ofstream(temp / "nginx" / "nginx.conf")
            << "pid " << prefix << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
            << "  log_format bytes '$body_bytes_sent \"$http_range\"';\n"
            << "  access_log " << prefix << "/logs/access.log bytes;\n"
            << "  client_body_temp_path " << prefix << "/body; proxy_temp_path " << prefix << "/proxy;\n"
            << "  fastcgi_temp_path " << prefix << "/fastcgi; uwsgi_temp_path " << prefix << "/uwsgi;\n"
            << "  scgi_temp_path " << prefix << "/scgi; types { }\n"
            << "  server { listen 127.0.0.1:" << candidate << "; root " << (temp / "www").string()
            << "; }\n}\n";
    }
    // Body bytes nginx sent and the Range headers it got, from its log.
    std::pair<std::uint64_t, std::vector<std::string>> log() const {
        std::ifstream in(temp / "nginx" / "logs" / "access.log");
        std::uint64_t sent = 0;
        std::vector<std::string> ranges;
        for (std::string line; std::getline(in, line);) {
            // stoull reads the leading number of each line, which is the body bytes sent; the
            // Range part starts at the first quote.
            sent += std::stoull(line);
            ranges.push_back(line.substr(line.find('"')));
        }
        return {sent, ranges};
    }

    testsupport::TempDir temp;
    testsupport::NginxProcess process;
    int port = 0;
};

TEST_F(NginxDelta, StaticServerWithSingleRangesServesThePatch) {
    const auto cases = delta_cases();
    // Only the scattered-edits and appended-tail cases run here.
    for (const DeltaCase& c : {cases[0], cases[4]}) {
        SCOPED_TRACE(c.name);
        // Removes the log and restarts nginx, so the log covers only this case.
        fs::remove(temp / "nginx" / "logs" / "access.log");
        process.stop();
        ASSERT_TRUE(process.start(*testsupport::find_nginx(), temp / "nginx", port));
        testsupport::write_file(temp / "www" / "api" / "v1" / "files" / "big.pak", c.new_data);
        testsupport::write_file(temp / "www" / "api" / "v1" / "files" / "big.pak.cdx",
                                index_bytes_of(c.new_data));
        testsupport::write_file(temp / "game" / "big.pak", c.old_data);
        std::vector<core::ManifestEntry> entries{
            {core::sha256_hex(c.new_data), "big.pak", c.new_data.size(), 0}};
        auto client =
            core::ApiClient::create("http://127.0.0.1:" + std::to_string(port), testsupport::test_timeouts());
        core::SyncProgress progress;
        std::atomic<bool> cancel{false};
        auto summary = core::verify_and_download(client, temp / "game", entries, progress, cancel, 6,
                                                 core::SyncOptions{.delta_threshold = small_threshold});
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(testsupport::read_file(temp / "game" / "big.pak"), c.new_data);
        process.stop();  // flushes the log
        auto [sent, ranges] = log();
        EXPECT_EQ(sent, summary->bytes_downloaded) << "the launcher counts what nginx sent";
        EXPECT_LE(sent, index_bytes_of(c.new_data).size() + c.changed + c.edits * 2 * core::chunk_max_size);
        for (const auto& range : ranges)
            EXPECT_EQ(range.find(','), std::string::npos) << range;
        // At least two requests: the index and one or more ranges.
        EXPECT_GE(ranges.size(), 2u);
    }
}

}  // namespace
