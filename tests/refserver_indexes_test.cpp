// Chunk indexes of the reference server: made on request for large listed files
// and kept while they are unchanged, never listed in the manifest themselves,
// and written beside the files for a static server.
#include <gtest/gtest.h>

#include <thread>

#include "core/net/http.hpp"
#include "core/sync/chunk_index.hpp"
#include "refserver/chunk_indexes.hpp"
#include "refserver/manifest.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/sync_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::content;

// Index threshold of 1 MiB: big.pak (3 MiB) gets an index, small.pak (one byte under) does not.
constexpr std::uint64_t min_size = 1 << 20;

struct Got {
    int status = 0;
    std::string body;
};

class RefServerIndexes : public ::testing::Test {
  protected:
    // The stale big.pak.cdx checks that the served index is built from big.pak itself. lonely.cdx
    // has no file it could index, so it must stay a game file.
    void SetUp() override {
        testsupport::write_file(temp / "game" / "big.pak", content(3 << 20, 1));
        testsupport::write_file(temp / "game" / "small.pak", content(min_size - 1, 2));
        // An index left beside its file by `manifest --chunk-index`, and a game file that only ends like one.
        testsupport::write_file(temp / "game" / "big.pak.cdx", "stale");
        testsupport::write_file(temp / "game" / "lonely.cdx", "a game file");
        settings = refserver_test::local_settings(temp / "data" / "accounts.sqlite3", temp / "game");
        settings.chunk_index_min_size = min_size;
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }
    // A fresh agent per request. The head callback records the status and the body callback
    // appends each piece; both return true so the transfer continues. A failed transfer is
    // recorded by EXPECT_TRUE, yet still returns status 0.
    Got get(const std::string& path) {
        Got got;
        core::HttpAgent agent;
        auto head = agent.perform(
            core::HttpRequest{.url = "http://127.0.0.1:" + std::to_string(server->port()) + path},
            [&](const core::HttpResponseHead& h) {
                got.status = h.status;
                return true;
            },
            [&](std::string_view piece) {
                got.body.append(piece);
                return true;
            });
        EXPECT_TRUE(head);
        return got;
    }
    // Gives "" if indexing fails, so such a failure shows up as a body mismatch.
    std::string expected_index(const fs::path& file) {
        auto index = core::index_file(file);
        return index ? core::encode_chunk_index(*index) : std::string();
    }

    testsupport::TempDir temp;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
};

TEST_F(RefServerIndexes, LargeListedFilesHaveAnIndexThatFollowsTheFile) {
    auto first = get("/api/v1/files/big.pak.cdx");
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, expected_index(temp / "game" / "big.pak"))
        << "made from the file, not the stale copy";
    // Rewritten with another size: the next request gets the index of the new bytes.
    testsupport::write_file(temp / "game" / "big.pak", content(2 << 20, 3));
    auto second = get("/api/v1/files/big.pak.cdx");
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(second.body, expected_index(temp / "game" / "big.pak"));

    struct Case {
        const char* name;
        std::string path;
    };
    const Case missing[] = {
        {"below the size", "/api/v1/files/small.pak.cdx"},
        {"of an unlisted file", "/api/v1/files/none.pak.cdx"},
        {"of an index", "/api/v1/files/big.pak.cdx.cdx"},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(get(c.path).status, 404);
    }
}

// Manifest paths are sorted. lonely.cdx is listed, while big.pak.cdx is skipped with a reason
// naming its file.
TEST_F(RefServerIndexes, AnIndexBesideItsFileIsNeverAGameFile) {
    std::vector<std::string> skipped;
    auto manifest = refserver::manifest_of_folder(temp / "game", skipped);
    ASSERT_TRUE(manifest);
    std::vector<std::string> paths;
    for (const auto& f : manifest->files)
        paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"big.pak", "lonely.cdx", "small.pak"}));
    EXPECT_NE(std::find(skipped.begin(), skipped.end(), "big.pak.cdx: the chunk index of big.pak"),
              skipped.end());
}

// Only big.pak reaches min_size, so exactly one index is written, overwriting the stale one.
// Listing again yields the same manifest text because the new index is skipped just like before.
TEST_F(RefServerIndexes, StaticPublishingWritesTheIndexesBesideTheFiles) {
    std::vector<std::string> skipped;
    auto manifest = refserver::manifest_of_folder(temp / "game", skipped);
    ASSERT_TRUE(manifest);
    auto written = refserver::write_chunk_indexes(temp / "game", *manifest, min_size);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 1u);
    EXPECT_EQ(testsupport::read_file(temp / "game" / "big.pak.cdx"),
              expected_index(temp / "game" / "big.pak"));
    EXPECT_FALSE(fs::exists(temp / "game" / "small.pak.cdx"));
    // Publishing again lists the same files.
    auto again = refserver::manifest_of_folder(temp / "game", skipped);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text, manifest->text);
}

}  // namespace
