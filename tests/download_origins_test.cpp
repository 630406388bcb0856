// Mirrors: which origin each attempt goes to, and whole runs against three
// origins on loopback where only the digests decide what is kept.
#include "core/server/download_origins.hpp"

#include <gtest/gtest.h>

#include "core/server/server_resources.hpp"
#include "core/settings/config.hpp"
#include "core/sync/batch_download.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "support/gzip.hpp"
#include "support/sync_fixture.hpp"

using core::OriginFigures;
using core::OriginSet;
using namespace testsupport;

TEST(SplitOrigins, SeparatesTrimsAndDropsEmptyOnes) {
    struct Case {
        const char* list;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"https://a.example", {"https://a.example"}},
        {"https://a.example/;https://b.example", {"https://a.example", "https://b.example"}},
        {" https://a.example ; ;https://b.example//;", {"https://a.example", "https://b.example"}},
        {"", {}},
        {";;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(core::split_origins(c.list), c.expected);
    }
}

TEST(OriginSetChoice, MovesOnAfterAFailureAndLeavesOutAnOriginThatFailedThreeTimes) {
    OriginSet set({"a", "b", "c"});
    std::vector<std::uint32_t> file(3, 0);
    EXPECT_EQ(set.next(std::string::npos, file, 3), 0u);
    EXPECT_EQ(set.next(0, file, 3), 1u);
    EXPECT_EQ(set.next(2, file, 3), 0u);  // wraps round

    for (int i = 0; i < 3; ++i)
        set.record_failure(0);
    EXPECT_TRUE(set.left_out(0));
    EXPECT_EQ(set.preferred(), 1u);
    EXPECT_EQ(set.next(std::string::npos, file, 3), 1u);
    EXPECT_EQ(set.next(2, file, 3), 1u);

    // A file that has used up its attempts on an origin goes elsewhere, then nowhere.
    file = {0, 3, 0};
    EXPECT_EQ(set.next(std::string::npos, file, 3), 2u);
    file = {0, 3, 3};
    EXPECT_EQ(set.next(std::string::npos, file, 3), std::string::npos);

    // With every origin left out, all of them serve again as the last resort.
    for (int i = 0; i < 3; ++i) {
        set.record_failure(1);
        set.record_failure(2);
    }
    file = {0, 0, 0};
    EXPECT_EQ(set.preferred(), 0u);
    EXPECT_EQ(set.next(std::string::npos, file, 3), 0u);
}

namespace {

class Mirrors : public SyncFixture {
  protected:
    // Every file from `good`; `liar` answers the even-numbered ones with other bytes.
    void serve_files(TestServer& good, TestServer& liar, std::size_t count, std::size_t size = 40000) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            const std::string bytes = content(size, static_cast<unsigned>(i));
            good.on("GET", route(name), file_reply(bytes));
            liar.on("GET", route(name), file_reply(i % 2 == 0 ? content(size, 99) : bytes));
            expect(name, bytes);
        }
    }
    core::Result<core::SyncSummary> run_with(std::vector<std::string> origins, unsigned workers) {
        auto client = core::ApiClient::create(server.base_url(), test_timeouts());
        core::SyncOptions options;
        options.origins = std::move(origins);
        return core::verify_and_download(client, game, entries, progress, cancel, workers, options);
    }

    TestServer liar;
    TestServer good;
};

}  // namespace

TEST_F(Mirrors, ADeadAndALyingOriginCostRetriesNotTheUpdate) {
    const std::string dead = unused_local_url();
    // One worker, and files too large for the batch of small files, so the order
    // of attempts (and so the figures) is fixed.
    constexpr std::size_t size = core::batch_max_file_size + 1000;
    serve_files(good, liar, 8, size);
    auto summary = run_with({dead, liar.base_url(), good.base_url()}, 1);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->files_downloaded, 8u);
    for (const auto& e : entries)
        EXPECT_EQ(core::sha256_file_hex(local(e.path)).value_or(""), e.sha256) << e.path;
    EXPECT_TRUE(part_files(game).empty());

    // f0: dead, liar (wrong), good. f1: dead, liar. f2: dead (left out now), liar
    // (wrong), good. f3: liar. f4: liar (wrong, left out now), good. f5-f7: good.
    const std::vector<OriginFigures> expected{
        {dead, 3, 3, true}, {liar.base_url(), 5, 3, true}, {good.base_url(), 6, 0, false}};
    EXPECT_EQ(summary->origins, expected);
    EXPECT_EQ(liar.count("GET", route("f5.bin")), 0u);
    EXPECT_EQ(good.count("GET", route("f1.bin")), 0u);
    EXPECT_EQ(progress.bytes_downloaded.load(), 8u * size);
}

TEST_F(Mirrors, ManyWorkersEndWithEveryFileRight) {
    serve_files(good, liar, 24);
    auto summary = run_with({unused_local_url(), liar.base_url(), good.base_url()}, 6);
    ASSERT_TRUE(summary) << summary.error().display();
    for (const auto& e : entries)
        EXPECT_EQ(core::sha256_file_hex(local(e.path)).value_or(""), e.sha256) << e.path;
    ASSERT_EQ(summary->origins.size(), 3u);
    EXPECT_TRUE(summary->origins[0].left_out);
    EXPECT_TRUE(summary->origins[1].left_out);
    EXPECT_EQ(summary->origins[2].failures, 0u);
}

TEST_F(Mirrors, EveryOriginBadEndsInTheUsualFailureAfterThreeAttemptsOnEach) {
    const std::string bytes = content(40000, 1);
    expect("only.bin", bytes);
    liar.on("GET", route("only.bin"), file_reply(content(40000, 2)));
    good.on("GET", route("only.bin"), Reply{.status = 500, .body = "down"});  // not so good after all
    auto summary = run_with({unused_local_url(), liar.base_url(), good.base_url()}, 2);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error().display(), "server error (500): download failed for only.bin");
    EXPECT_EQ(liar.count("GET", route("only.bin")), 3u);
    EXPECT_EQ(good.count("GET", route("only.bin")), 3u);
    EXPECT_FALSE(fs::exists(local("only.bin")));
    EXPECT_TRUE(part_files(game).empty());
}

namespace {

// The port of "http://127.0.0.1:PORT", else 0.
int loopback_port(std::string_view origin) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!origin.starts_with(prefix))
        return 0;
    const std::string digits(origin.substr(prefix.size()));
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const int port = std::stoi(digits);
    return port < 65536 ? port : 0;
}

}  // namespace

// The mirrors compiled into the build, through the path the launcher takes:
// .ci/run configures the default server and three download origins as
// 127.0.0.1 ports (scripts/mirror-build.sh) and runs this there. Nothing
// listens on the first origin, the second serves other bytes for every file,
// the third the right ones. Catches a list that reached the program cut short
// or joined wrongly, and a run that keeps what a lying mirror sent.
TEST(BuiltInMirrors, ASyncFromTheDefaultServerTakesEveryFileFromTheGoodOrigin) {
    const std::vector<std::string> origins = core::split_origins(core::download_origin);
    std::vector<int> ports;
    for (const auto& origin : origins)
        ports.push_back(loopback_port(origin));
    const int server_port = loopback_port(core::default_server_origin);
    if (origins.size() != 3 || server_port == 0 || std::count(ports.begin(), ports.end(), 0) != 0)
        GTEST_SKIP() << "needs a build whose default server and three download origins are 127.0.0.1 "
                        "ports (scripts/mirror-build.sh); this one has "
                     << core::default_server_origin << " and " << core::download_origin;

    TestServer server(TestServer::Mode::Http, server_port);
    TestServer liar(TestServer::Mode::Http, ports[1]);
    TestServer good(TestServer::Mode::Http, ports[2]);
    // Small files go through the batch, the large one through a worker of its own.
    const std::pair<std::string, std::size_t> files[] = {
        {"client.dll", 4000}, {"data/one.pak", 90000}, {"data/two.pak", core::batch_max_file_size + 5000}};
    std::string manifest;
    std::vector<ManifestEntry> entries;
    for (std::size_t i = 0; i < std::size(files); ++i) {
        const auto& [path, size] = files[i];
        const std::string bytes = content(size, static_cast<unsigned>(i + 1));
        good.on("GET", route(path), file_reply(bytes));
        liar.on("GET", route(path), file_reply(content(size, 99)));
        entries.push_back(ManifestEntry{core::sha256_hex(bytes), path, bytes.size(), 0});
        manifest += entries.back().sha256 + " " + std::to_string(size) + " 0 " + path + "\n";
    }
    server.on("GET", std::string(core::manifest_path), Reply{.body = testsupport::gzip(manifest)});

    TempDir dir;
    const fs::path game = dir / "game";
    auto outcome =
        core::run_sync(core::default_server_origin, game, "1", std::make_shared<core::SyncProgress>(),
                       std::make_shared<std::atomic<bool>>(false), 2, test_timeouts(), core::ReleaseTrust{});
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(outcome.result->files_downloaded, std::size(files));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(core::sha256_file_hex(game / core::path_from_utf8(e.path)).value_or(""), e.sha256);
        EXPECT_GE(good.count("GET", route(e.path)), 1u);
        EXPECT_EQ(server.count("GET", route(e.path)), 0u);  // files never come from the server
    }
    EXPECT_TRUE(part_files(game).empty());
    EXPECT_EQ(core::read_installed_version(game), "1");

    // Every origin was tried in list order; only the good one never failed.
    const auto& figures = outcome.result->origins;
    ASSERT_EQ(figures.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(origins[i]);
        EXPECT_EQ(figures[i].origin, origins[i]);
        EXPECT_GE(figures[i].attempts, 1u);
    }
    EXPECT_EQ(figures[0].failures, figures[0].attempts);
    EXPECT_EQ(figures[1].failures, figures[1].attempts);
    EXPECT_EQ(figures[2].failures, 0u);
    EXPECT_FALSE(liar.requests().empty());
}
