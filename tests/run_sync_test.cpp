#include "core/sync/run_sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/platform/sha256.hpp"
#include "support/cancel_timing.hpp"
#include "support/gzip.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/test_signer.hpp"

using namespace std::chrono_literals;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

std::string manifest_line(const std::string& bytes, const std::string& path) {
    return core::sha256_hex(bytes) + " " + std::to_string(bytes.size()) + " 0 " + path + "\n";
}

Reply gz_reply(std::string gz) {
    return Reply{.body = std::move(gz), .content_type = "application/gzip"};
}

}  // namespace

// Catches a run whose manifest request, or whose stalled file, does not look at
// the cancel flag: Cancel then waited for the stall time-out (90 s) or for a
// manifest dripping in at 100 bytes a second.
TEST(SyncTaskCancel, EndsWithinASecondOfCancelWhateverTheServerHolds) {
    const std::string large(1 << 20, 'L');   // fetched one request at a time
    const std::string small = "small file";  // fetched by the batch
    std::string long_manifest;               // many lines, so that it takes long to drip
    for (int i = 0; i < 2000; ++i)
        long_manifest += manifest_line(std::to_string(i), "data/f" + std::to_string(i) + ".pak");
    // The listed length is announced, one byte sent, and then nothing.
    auto stalled = [](const std::string& body) {
        return Reply{.body = body, .content_type = "application/octet-stream", .chunk = 1, .chunk_pause = 1h};
    };
    testsupport::TestSigner signer;
    struct Case {
        const char* name;
        std::string manifest;
        bool drip_manifest = false;
        bool signed_manifest = false;
        std::string stalled_path;
        std::string stalled_body;
    } cases[] = {
        {"dripping manifest", long_manifest, true, false, "", ""},
        {"dripping signed manifest", long_manifest, true, true, "", ""},
        {"large file stalled after one byte", manifest_line(large, "big.pak"), false, false, "big.pak",
         large},
        {"small file stalled after one byte", manifest_line(small, "small.pak"), false, false, "small.pak",
         small},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        const std::string gz = testsupport::gzip(c.manifest);
        Reply manifest = gz_reply(gz);
        if (c.drip_manifest) {
            manifest.chunk = 100;
            manifest.chunk_pause = 1s;
        }
        server.on("GET", "/api/v1/manifest.gz", manifest);
        server.on("GET", "/api/v1/manifest.gz.minisig",
                  Reply{.body = signer.sign(gz, "seq=1 expires=4102444800"), .content_type = "text/plain"});
        if (!c.stalled_path.empty())
            server.on("GET", "/api/v1/files/" + c.stalled_path, stalled(c.stalled_body));
        testsupport::TempDir dir;
        const auto trust =
            c.signed_manifest ? core::ReleaseTrust::with_keys({signer.release_key()}) : core::ReleaseTrust{};
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto progress = std::make_shared<core::SyncProgress>();
        auto ended = testsupport::run_cancelled_after(*cancel, 700ms, [&] {
            return core::run_sync(server.base_url(), dir / "game", std::nullopt, progress, cancel,
                                  core::sync_task_workers, {}, trust);
        });
        ASSERT_FALSE(ended.result.result);
        EXPECT_TRUE(ended.result.result.error().is<core::LauncherError::Cancelled>())
            << ended.result.result.error().display();
        EXPECT_LT(ended.lag, 2s);
        // The dock then says the player paused it, whichever phase was cut short.
        EXPECT_EQ(progress->phase.load(), core::SyncPhase::Cancelled);
        // Each file was asked for once: the stall was not taken for a failure.
        if (!c.stalled_path.empty())
            EXPECT_EQ(server.count("GET", "/api/v1/files/" + c.stalled_path), 1u);
    }
}
