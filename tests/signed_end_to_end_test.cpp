// Signed releases end to end: the operator's side with the stock tools (the
// reference server's `manifest` command, minisign) and the reference server
// serving a prebuilt manifest and a launcher build with their signatures; the
// launcher, trusting the operator's key, installs, plays and updates itself,
// and refuses what was changed after signing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/launch/launch.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/api.hpp"
#include "core/sync/run_sync.hpp"
#include "core/update/update.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::write_file;

namespace {

constexpr const char* minisign_tool = "/usr/bin/minisign";

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

class SignedEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(minisign_tool)) << "minisign missing: bash scripts/setup.sh sign";
        auto sample = refserver::write_sample_game(temp / "source", 1u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        run_ok(minisign_tool, {"-G", "-W", "-p", path("release.pub"), "-s", path("release.key")});
        publish_manifest(1);
        // The "new launcher build": any executable of this platform will do.
        fs::copy_file(QV_SAMPLE_CLIENT_EXE, temp / "publish" / "Quorvale-Launcher", fs::copy_options::none);
        sign("publish/Quorvale-Launcher", "build=8");

        refserver::ServerSettings settings;
        settings.port = 0;
        settings.database = temp / "data" / "accounts.sqlite3";
        settings.game_dir = temp / "source";
        settings.manifest_file = temp / "publish" / "manifest.gz";
        // Offered at this platform's path (the Linux build's: this test runs on Linux).
        settings.launcher_linux_file = temp / "publish" / "Quorvale-Launcher";
        settings.pbkdf2_iterations = 1000;
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);

        const std::string pub = read_file(temp / "release.pub");
        auto keys = core::parse_release_keys(pub.substr(pub.find('\n') + 1));
        ASSERT_TRUE(keys) << keys.error().display();
        trust = core::ReleaseTrust::with_keys(*keys, temp / core::release_state_file_name);
        trust.build_number = 7;
    }

    void run_ok(const std::string& program, const std::vector<std::string>& args) {
        auto ran = run_program(program, args);
        ASSERT_EQ(ran.exit_status, 0) << program << ": " << ran.err << ran.out;
    }
    std::string path(const std::string& relative) const { return (temp / relative).string(); }
    void sign(const std::string& relative, const std::string& comment) {
        run_ok(minisign_tool, {"-S", "-s", path("release.key"), "-m", path(relative), "-t", comment});
    }
    // What the operator does for each release: make the manifest, sign it.
    void publish_manifest(std::uint64_t seq) {
        fs::create_directories(temp / "publish");
        run_ok(QV_REFSERVER_EXE, {"manifest", path("source"), path("publish/manifest.gz.new")});
        fs::rename(temp / "publish" / "manifest.gz.new", temp / "publish" / "manifest.gz");
        sign("publish/manifest.gz",
             "seq=" + std::to_string(seq) + " expires=" + std::to_string(unix_now() + 7 * 86400));
    }
    core::SyncOutcome sync() {
        return core::run_sync(server->base_url(), game, "signed-1", std::make_shared<core::SyncProgress>(),
                              std::make_shared<std::atomic<bool>>(false), 2, {}, trust);
    }

    testsupport::TempDir temp;
    fs::path game = temp / "game";
    std::unique_ptr<refserver::RefServer> server;
    core::ReleaseTrust trust;
};

// Catches a break anywhere between the operator's tools and the launcher's
// checks: a signature the launcher does not accept, a server that does not
// serve it, or an update that swaps in a build that was not signed.
TEST_F(SignedEndToEnd, InstallPlayAndUpdateOnlyWhatTheOperatorSigned) {
    auto installed = sync();
    ASSERT_TRUE(installed.result) << installed.result.error().display();
    EXPECT_EQ(read_file(game / "tho_client.exe"), read_file(temp / "source" / "tho_client.exe"));

    auto client = core::ApiClient::create(server->base_url());
    auto account = core::register_account(client, "signed_player", "secret-pass");
    ASSERT_TRUE(account) << account.error().display();
    auto played = core::run_play(server->base_url(), account->token, game, core::LauncherConfig{});
    EXPECT_FALSE(played.is_error) << played.text;

    // Self-update to the signed build 8, from build 7.
    const fs::path exe = temp / "running" / "Quorvale-Launcher";
    fs::create_directories(exe.parent_path());
    fs::copy_file(QV_SAMPLE_CLIENT_EXE, exe);
    write_file(exe, read_file(exe) + "an older build");
    const std::string served = read_file(temp / "publish" / "Quorvale-Launcher");
    core::UpdateProgress progress;
    auto updated = core::download_and_swap(client, exe, core::sha256_hex(served), progress, {}, trust);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(read_file(exe), served);
}

TEST_F(SignedEndToEnd, ANewReleaseIsTakenAndAChangeAfterSigningIsRefused) {
    ASSERT_TRUE(sync().result);
    // The operator changes a file and publishes release 2.
    write_file(temp / "source" / "data" / "patch.txt", "release 2\n");
    publish_manifest(2);
    auto second = sync();
    ASSERT_TRUE(second.result) << second.result.error().display();
    EXPECT_EQ(read_file(game / "data" / "patch.txt"), "release 2\n");

    // Someone with access to the server rewrites the manifest without the key.
    write_file(temp / "source" / "data" / "patch.txt", "planted\n");
    run_ok(QV_REFSERVER_EXE, {"manifest", path("source"), path("publish/manifest.gz")});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto refused = sync();
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(refused.result.error().display().rfind(
                  "verification failed for manifest.gz: the file does not match its signature", 0),
              0u)
        << refused.result.error().display();
    EXPECT_EQ(read_file(game / "data" / "patch.txt"), "release 2\n");

    // Republishing release 1's signature for an old manifest is a rollback.
    write_file(temp / "source" / "data" / "patch.txt", "release 2\n");
    publish_manifest(1);
    auto rolled_back = sync();
    ASSERT_FALSE(rolled_back.result);
    EXPECT_NE(rolled_back.result.error().display().find("rolled back: release 1 is older than release 2"),
              std::string::npos)
        << rolled_back.result.error().display();
}

TEST_F(SignedEndToEnd, AManifestBuiltByTheServerHasNoSignatureAndNothingIsWritten) {
    // Without a prebuilt manifest there is nothing the operator could have signed.
    refserver::ServerSettings plain;
    plain.port = 0;
    plain.database = temp / "data2" / "accounts.sqlite3";
    plain.game_dir = temp / "source";
    auto started = refserver::RefServer::start(plain);
    ASSERT_TRUE(started) << started.error();
    auto outcome =
        core::run_sync((*started)->base_url(), temp / "game2", "x", std::make_shared<core::SyncProgress>(),
                       std::make_shared<std::atomic<bool>>(false), 2, {}, trust);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().display(),
              "verification failed for manifest.gz: the server offers no signature for it (HTTP 404 for "
              "manifest.gz.minisig)");
    EXPECT_FALSE(fs::exists(temp / "game2"));
}

}  // namespace
