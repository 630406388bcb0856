// The --diagnose report of the real launcher against the reference server on
// 127.0.0.1: a signed-in player whose game folder has one damaged file.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/platform/sha256.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/settings/config.hpp"
#include "core/sync/run_sync.hpp"
#include "main/diagnose.hpp"
#include "refserver/sample_game.hpp"
#include "refserver/server.hpp"
#include "refserver_world.hpp"
#include "support/folder_digests.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"

namespace fs = std::filesystem;
using testsupport::digests_below;
using testsupport::lines_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The release the reference server publishes and run_sync installs; the report's "Installed" and
// "Server OK" lines are expected to echo it.
constexpr const char* game_version = "diag-1";
constexpr const char* username = "diag_player";
constexpr const char* password = "diag-pass-77";

// Matches whole lines only, so a report line carrying extra text around the expected one does not
// count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test gets a fresh temporary folder with a running reference server and a copy of the
// launcher in a folder of its own, so settings, game folder and logs all live under base().
class Diagnose : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT in SetUp ends the test before its body runs when the sample game or the server
        // cannot be prepared.
        auto sample = refserver::write_sample_game(temp / "server-game", 1u << 20, QV_SAMPLE_CLIENT_EXE);
        ASSERT_TRUE(sample) << sample.error();
        write_file(temp / "news.json", R"({"credits":"diag","items":[]})");
        settings =
            refserver_test::world_settings(temp / "server-data" / "accounts.sqlite3", temp / "server-game",
                                           temp / "news.json", game_version, "quorvale-diag");
        auto started = refserver::RefServer::start(settings);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // The launcher runs from a folder of its own, its settings and log beside it.
        fs::create_directories(temp / "launcher");
        // The tests expect the launcher to look for veyl-launcher.toml and its logs beside the
        // executable, so it must run from this copy and not from the build folder.
        fs::copy_file(testsupport::launcher_executable(), exe);
    }

    testsupport::ProgramOutput diagnose(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--diagnose"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Debug level makes the launcher print its HTTP diagnostics, which the first test reads to
        // see which requests the report made.
        return testsupport::run_program(exe, args, {{"SPDLOG_LEVEL", "debug"}});
    }

    fs::path base() const { return temp / "launcher"; }

    // temp must stay declared before exe, whose initializer reads it; server is declared after
    // temp, so it is destroyed first and stops before the folder is removed.
    TempDir temp;
    refserver::ServerSettings settings;
    std::unique_ptr<refserver::RefServer> server;
    fs::path exe = temp / "launcher" / "Quorvale-Launcher";
};

}  // namespace

// Catches a report that leaks the stored token or the password, misses or
// misnames a damaged file, downloads or writes anything, or loses the log.
TEST_F(Diagnose, NamesTheDamagedFileShowsTheSettingsWithoutTheTokenAndEndsWithTheLog) {
    // A real account gives the saved settings a genuine token, which the report must then keep out
    // of its output.
    auto client = core::ApiClient::create(server->base_url());
    auto account = core::register_account(client, username, password);
    ASSERT_TRUE(account) << account.error().display();
    core::LauncherConfig config;
    config.server_url = server->base_url();
    config.game_dir = "game";
    config.saved_username = username;
    config.saved_token = account->token;
    ASSERT_TRUE(core::save_config(config, base() / "veyl-launcher.toml"));
    // Installing the game first makes the folder match the manifest, so exactly one file differs
    // after the damage below.
    auto synced =
        core::run_sync(server->base_url(), base() / "game", std::string(game_version),
                       std::make_shared<core::SyncProgress>(), std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(synced.result) << synced.result.error().display();
    auto game_files = digests_below(base() / "game");
    // The version marker is not a manifest entry; without removing it, listed would be one above
    // manifest_files.
    game_files.erase(".veyl_version");
    const std::size_t listed = game_files.size();
    std::string victim;
    // The damaged file is the first listed path other than the client executable.
    for (const auto& [path, digest] : game_files)
        if (path != "tho_client.exe" && victim.empty())
            victim = path;
    write_file(base() / "game" / victim, "damaged");
    // The report shows the last 3 lines across both logs: one from the rotated file and two from
    // the current one, so "older record" and "[info] last record" must both appear.
    write_file(base() / "veyl-launcher.1.log", "older record\n");
    write_file(base() / "veyl-launcher.log", "[info] sync failed while downloading\n[info] last record\n");
    // Snapshot of the whole launcher folder, compared after the run to prove the report wrote or
    // repaired nothing.
    const auto before = digests_below(base());

    auto result = diagnose();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto lines = lines_of(result.out);
    EXPECT_EQ(lines.at(0), "Quorvale Launcher v0.2.0 diagnostic report");
    // rfind with position 0 is a starts-with check; the rest of the line varies with the build and
    // machine.
    EXPECT_EQ(lines.at(1).rfind("Build      : 0.2.0 (", 0), 0u) << lines.at(1);
    EXPECT_EQ(lines.at(2).rfind("System     : Linux ", 0), 0u) << lines.at(2);
    // What the build trusts follows, as the build compiled it in.
    const auto trust_lines = launcher::trust_report_lines(core::built_in_identity());
    ASSERT_EQ(trust_lines.size(), 5u);
    for (std::size_t i = 0; i < trust_lines.size(); ++i)
        EXPECT_EQ(lines.at(3 + i), trust_lines[i]);
    EXPECT_EQ(lines.at(3).rfind(
                  "Build No.  : " + std::to_string(core::built_in_identity().build_number) + " (commit ", 0),
              0u)
        << lines.at(3);
    for (const std::string& expected : std::vector<std::string>{
             "Settings   : " + (base() / "veyl-launcher.toml").string() + " (found)",
             "  server_url           = " + server->base_url(), "  game_dir             = game",
             "  saved_username       = diag_player", "  saved_token          = stored (not shown)",
             "Game Dir   : " + (base() / "game").string(), "Installed  : diag-1",
             "Server OK  : diag-1 | players=0 | manifest_files=" + std::to_string(listed),
             "Game files : 1 of " + std::to_string(listed) +
                 " listed files are missing or differ from the manifest:",
             "  " + victim, "Log file   : " + (base() / "veyl-launcher.log").string(),
             "--- last 3 lines of the log ---", "older record", "[info] last record",
             "--- end of the log ---"})
        EXPECT_TRUE(has_line(lines, expected)) << "missing: " << expected << "\n" << result.out;
    EXPECT_EQ(lines.back(), "--- end of the log ---");

    // Both streams are searched, since a leak to stderr would reach a support report just as well.
    for (const std::string& secret : {account->token, std::string(password)}) {
        EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
    // This equality also shows the damaged file was left damaged.
    EXPECT_EQ(digests_below(base()), before) << "the report wrote or repaired something";
    // At debug level the HTTP diagnostics show every request: the manifest, and no game file.
    EXPECT_NE(result.out.find("/api/v1/manifest.gz"), std::string::npos);
    EXPECT_EQ(result.out.find("/api/v1/files/"), std::string::npos) << "the report downloaded a file";
}

TEST_F(Diagnose, WithoutServerSettingsOrLogItSaysSoAndWithCheckOnlyItIsRefused) {
    // Nothing is expected to answer on this address, so both server and file checks fail with
    // network errors; the relative game dir must not be created.
    auto result = diagnose({"--server", "http://127.0.0.1:9", "--game-dir", "nowhere"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const auto lines = lines_of(result.out);
    for (const std::string& expected : std::vector<std::string>{
             "Settings   : " + (base() / "veyl-launcher.toml").string() + " (not found: defaults)",
             "  server_url           = http://127.0.0.1:9", "  saved_token          = (none)",
             "Installed  : (no version marker)"})
        EXPECT_TRUE(has_line(lines, expected)) << "missing: " << expected << "\n" << result.out;
    for (const std::string prefix : {"Server unreachable (network error: ",
                                     "Game files : not checked (network error: ", "(no log: io error: "})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }))
            << "missing: " << prefix << "\n"
            << result.out;
    // The report only reads: a missing game folder or log stays missing.
    EXPECT_FALSE(fs::exists(base() / "nowhere"));
    EXPECT_FALSE(fs::exists(base() / "veyl-launcher.log"));

    // --check-only combined with --diagnose is refused with exit status 2.
    EXPECT_EQ(diagnose({"--check-only"}).exit_status, 2);
}

// Catches a support report that vouches for a manifest a keyed build's sync
// refuses: the server offers no signature, so neither compares the files.
TEST_F(Diagnose, AKeyedBuildDoesNotVouchForAnUnsignedManifest) {
    ui::AppStartup state;
    state.base_dir = base();
    state.config.server_url = server->base_url();
    state.config.game_dir = "game";
    testsupport::TestSigner signer;
    const auto trust = core::ReleaseTrust::with_keys({signer.release_key()});
    // With a release key the sync refuses the reference server's manifest, which carries no
    // signature.
    auto synced = core::run_sync(server->base_url(), base() / "game", std::nullopt,
                                 std::make_shared<core::SyncProgress>(),
                                 std::make_shared<std::atomic<bool>>(false), 2, {}, trust);
    ASSERT_FALSE(synced.result);

    std::ostringstream out;
    // The report runs in-process with the same trust, and the expected line embeds the sync's own
    // error text, so the two must fail for the same reason.
    launcher::print_diagnosis(state, out, trust);
    const std::string expected =
        "Game files : not checked: the server's release is refused, as a sync would "
        "refuse it (" +
        synced.result.error().display() + ")";
    EXPECT_TRUE(has_line(lines_of(out.str()), expected)) << out.str();
    // No wording that vouches for the files may appear alongside the refusal.
    EXPECT_EQ(out.str().find("match the manifest"), std::string::npos) << out.str();

    // Without keys the same server's manifest is compared, as before.
    std::ostringstream plain;
    // A default ReleaseTrust has no keys, so the unsigned manifest is accepted and the freshly
    // synced files are compared.
    launcher::print_diagnosis(state, plain, core::ReleaseTrust{});
    EXPECT_NE(plain.str().find("listed files are missing or differ from the manifest"), std::string::npos)
        << plain.str();
}
