// A launcher that requires signed releases, against a scripted server: what the
// operator signed is installed; every hostile case is refused with its reason
// and leaves the game folder, the state file and the running build as they were.
#include "core/release/signed_release.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <sstream>

#include "core/platform/sha256.hpp"
#include "core/sync/run_sync.hpp"
#include "core/update/update.hpp"
#include "support/gzip.hpp"
#include "support/sync_fixture.hpp"
#include "support/test_signer.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Reply;
using testsupport::TestSigner;

constexpr const char* manifest_route = "/api/v1/manifest.gz";
constexpr const char* signature_route = "/api/v1/manifest.gz.minisig";
// The signatures' expiry of 1800086400 is exactly 86,400 seconds after this clock value, so a
// signature carrying `trusted_comment` is still valid while the clock is pinned here.
constexpr std::uint64_t fixed_now = 1'800'000'000;
// The seq=5 here is the release number the first test expects to find recorded in the state file
// after a successful sync.
constexpr const char* trusted_comment = "seq=5 expires=1800086400";

const std::string game_file = "the game's new client\n";

// The text of a one-file manifest.
std::string manifest_text(const std::string& file) {
    // One manifest line: SHA-256 hex, byte size, a 0 field, then the name. For `game_file` (22
    // bytes) it reads "<digest> 22 0 client.bin\n".
    return core::sha256_hex(file) + " " + std::to_string(file.size()) + " 0 client.bin\n";
}

// Status defaults to 200; the missing-signature cases pass 404 instead.
Reply bytes_reply(std::string body, int status = 200) {
    return Reply{.status = status, .body = std::move(body), .content_type = "application/octet-stream"};
}

// A game folder with an old client and a file of the player's; a server whose
// manifest lists a new client; a launcher that trusts `signer`.
struct SignedSync : ::testing::Test {
    // Only `signer`'s key goes into `trust`; `stranger` signs validly but with a key the launcher
    // does not know.
    TestSigner signer, stranger;
    testsupport::TestServer server;
    testsupport::TempDir temp;
    // These initializers depend on members declared above them (`temp`, `signer`, `state_file`),
    // so the declaration order must stay as it is.
    fs::path game = temp / "game";
    fs::path state_file = temp / core::release_state_file_name;
    // Signatures are made over these gzipped bytes, not over the plain manifest text.
    std::string manifest = testsupport::gzip(manifest_text(game_file));
    core::ReleaseTrust trust = core::ReleaseTrust::with_keys({signer.release_key()}, state_file);

    void SetUp() override {
        testsupport::write_file(game / "client.bin", "the old client\n");
        testsupport::write_file(game / "notes.txt", "the player's own file\n");
        // A pinned clock makes the expiry checks and the recorded `time_floor` deterministic.
        trust.clock = [] { return fixed_now; };
        // The hostile cases count requests to this route to prove that a refusal happens before
        // any game file is fetched.
        server.on("GET", testsupport::route("client.bin"), bytes_reply(game_file));
    }
    void serve(std::string manifest_bytes, std::optional<std::string> signature) {
        server.on("GET", manifest_route, bytes_reply(std::move(manifest_bytes)));
        // With no signature, the route answers 404, which the refusal message quotes.
        server.on("GET", signature_route, signature ? bytes_reply(*signature) : bytes_reply("not here", 404));
    }
    core::SyncOutcome sync() {
        auto progress = std::make_shared<core::SyncProgress>();
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        return core::run_sync(server.base_url(), game, "v5", progress, cancel, 2,
                              testsupport::test_timeouts(), trust);
    }
    // Folder entries ending in "/" map to an empty string, so two snapshots compare equal only
    // when names and file contents all match.
    std::map<std::string, std::string> folder() const {
        std::map<std::string, std::string> out;
        for (const auto& name : testsupport::tree(game))
            out[name] = name.ends_with("/") ? "" : testsupport::read_file(game / name);
        return out;
    }
};

TEST_F(SignedSync, InstallsWhatTheOperatorSignedAndRemembersTheRelease) {
    serve(manifest, signer.sign(manifest, trusted_comment));
    auto outcome = sync();
    // ASSERT stops the test here, so a failed sync does not go on to read a state file that was
    // never written.
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(testsupport::read_file(game / "client.bin"), game_file);
    auto state = core::load_release_state(state_file);
    const auto digest = core::blake2b_512(manifest);
    // The state is keyed by the key id's text. The record holds the seq from the trusted comment
    // and the lowercase hex of the BLAKE2b-512 digest of the gzipped manifest, which is 128 hex
    // characters.
    EXPECT_EQ(state.keys.at(core::key_id_text(signer.release_key().id)),
              (core::KeyRecord{5, core::hex_lower(digest.data(), digest.size())}));
    // The time floor becomes the clock reading of the accepted run.
    EXPECT_EQ(state.time_floor, fixed_now);

    // The same release again is fine: the next run, or a repair.
    auto again = sync();
    // The same seq with the same digest is accepted again rather than being treated as a rollback.
    EXPECT_TRUE(again.result) << again.result.error().display();
}

TEST_F(SignedSync, ABuildWithoutKeysNeverAsksForASignature) {
    serve(manifest, std::nullopt);
    // A trust with no keys must skip the signature request entirely and never create the state
    // file.
    trust = core::ReleaseTrust{};
    auto outcome = sync();
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    EXPECT_EQ(server.count("GET", signature_route), 0u);
    EXPECT_FALSE(fs::exists(state_file));
}

struct HostileRelease {
    const char* name;
    // Sets up the server (and the state) for the case.
    std::function<void(SignedSync&)> arrange;
    const char* reason;  // the start of the reason the player reads
};

// Plants a state file as if an earlier release had been accepted with this key, seq, digest and
// floor.
void remember(SignedSync& t, std::uint64_t seq, std::string digest, std::uint64_t time_floor) {
    core::ReleaseState state;
    state.keys[core::key_id_text(t.signer.release_key().id)] = core::KeyRecord{seq, std::move(digest)};
    state.time_floor = time_floor;
    ASSERT_TRUE(core::save_release_state(state, t.state_file));
}

// XOR with 0x01 flips the lowest bit of one byte; `at` throws if the index is past the end.
std::string flipped(std::string bytes, std::size_t at) {
    bytes.at(at) ^= 0x01;
    return bytes;
}

TEST_F(SignedSync, RefusesEveryHostileReleaseAndChangesNothing) {
    const HostileRelease cases[] = {
        {"missing signature", [](SignedSync& t) { t.serve(t.manifest, std::nullopt); },
         "the server offers no signature for it (HTTP 404 for manifest.gz.minisig)"},
        {"unknown key id",
         [](SignedSync& t) { t.serve(t.manifest, t.stranger.sign(t.manifest, trusted_comment)); },
         "signed by an unknown key (key id "},
        {"bit flipped in the manifest",
         [](SignedSync& t) {
             // Flips a bit in the middle of the gzip bytes while serving the signature of the
             // untouched manifest.
             t.serve(flipped(t.manifest, t.manifest.size() / 2), t.signer.sign(t.manifest, trusted_comment));
         },
         "the file does not match its signature"},
        {"bit flipped in the signature",
         [](SignedSync& t) {
             // Index 1 is used for the case that alters the signature itself; index 2 below is
             // used for the trusted-comment case. Both must give the same reason.
             t.serve(t.manifest,
                     testsupport::flip_signature_bit(t.signer.sign(t.manifest, trusted_comment), 1));
         },
         "its signature or trusted comment was altered"},
        {"bit flipped in the trusted comment",
         [](SignedSync& t) {
             t.serve(t.manifest,
                     testsupport::flip_signature_bit(t.signer.sign(t.manifest, trusted_comment), 2));
         },
         "its signature or trusted comment was altered"},
        {"legacy Ed algorithm",
         [](SignedSync& t) { t.serve(t.manifest, t.signer.sign(t.manifest, trusted_comment, false)); },
         "its signature does not use the pre-hashed algorithm"},
        {"lower seq",
         [](SignedSync& t) {
             // The stored seq 6 is above the served seq 5. The floor, 10 seconds before the clock,
             // keeps expiry from being the reason.
             remember(t, 6, std::string(128, 'a'), fixed_now - 10);
             t.serve(t.manifest, t.signer.sign(t.manifest, trusted_comment));
         },
         "rolled back: release 5 is older than release 6"},
        {"same seq, other manifest",
         [](SignedSync& t) {
             // The seq matches, but 128 'a's stand for a different manifest's digest, so the same
             // release number now names other bytes.
             remember(t, 5, std::string(128, 'a'), fixed_now - 10);
             t.serve(t.manifest, t.signer.sign(t.manifest, trusted_comment));
         },
         "release 5 of key "},
        {"expired",
         [](SignedSync& t) { t.serve(t.manifest, t.signer.sign(t.manifest, "seq=5 expires=1799999999")); },
         "expired: its signature was valid until 2027-01-15 07:59:59 UTC"},
        {"clock set back before a seen signature",
         [](SignedSync& t) {
             // The floor is 200,000 seconds ahead of the clock, past the expiry at clock+86,400,
             // so the signature counts as expired even though the clock alone would allow it. The
             // stored seq 4 is below 5, so rollback is not the reason.
             remember(t, 4, std::string(128, 'a'), fixed_now + 200'000);
             t.serve(t.manifest, t.signer.sign(t.manifest, trusted_comment));
         },
         "expired: its signature was valid until 2027-01-16 08:00:00 UTC (this computer's clock says"},
        {"oversized signature file",
         [](SignedSync& t) {
             // The body is the limit in 'x's plus a prefix and a newline, so it is larger than
             // `max_signature_bytes`.
             t.serve(t.manifest, "untrusted comment: " + std::string(core::max_signature_bytes, 'x') + "\n");
         },
         "its signature file is larger than 4096 bytes"},
        {"new signature served with the old manifest",
         [](SignedSync& t) {
             const std::string newer = testsupport::gzip(manifest_text("a newer client\n"));
             // A genuine signature with a higher seq, but made for other bytes, so replaying it
             // beside the old manifest must fail the match.
             t.serve(t.manifest, t.signer.sign(newer, "seq=6 expires=1800086400"));
         },
         "the file does not match its signature"},
        {"no release number",
         [](SignedSync& t) { t.serve(t.manifest, t.signer.sign(t.manifest, "expires=1800086400")); },
         "its trusted comment does not hold one \"seq=N expires=T\""},
    };
    // Each case starts with no state file and an empty request log, so a case cannot pass because
    // of what an earlier case left behind.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_file);
        server.clear_requests();
        c.arrange(*this);
        // Snapshots are taken after `arrange`, so a state planted by `remember` is part of what
        // must survive unchanged.
        const auto folder_before = folder();
        const std::string state_before = fs::exists(state_file) ? testsupport::read_file(state_file) : "";

        auto outcome = sync();
        ASSERT_FALSE(outcome.result);
        // `rfind` at position 0 returning 0 is a prefix test on the displayed error.
        EXPECT_EQ(outcome.result.error().display().rfind(
                      "verification failed for manifest.gz: " + std::string(c.reason), 0),
                  0u)
            << outcome.result.error().display();
        EXPECT_EQ(folder(), folder_before);
        EXPECT_EQ(fs::exists(state_file) ? testsupport::read_file(state_file) : "", state_before);
        EXPECT_EQ(server.count("GET", testsupport::route("client.bin")), 0u);
    }
}

// The launcher's own update, against builds signed with build numbers.
#ifdef _WIN32
const std::string executable_magic = "MZ";
#else
// The literal is split because "\x7fELF" would let the hex escape swallow the E and F. The
// explicit length 4 keeps the exact bytes.
const std::string executable_magic(
    "\x7f"
    "ELF",
    4);
#endif
// Both builds start with the platform's executable magic and differ only after it.
const std::string old_build = executable_magic + "running build 3";
const std::string new_build = executable_magic + "signed build 4";
const std::string download_route(core::launcher_download_path);
const std::string build_name(core::launcher_build_name);

struct SignedUpdate : ::testing::Test {
    TestSigner signer, stranger;
    testsupport::TestServer server;
    testsupport::TempDir temp;
    fs::path exe = temp / "Quorvale-Launcher.exe";
    // No state file path is given here; build acceptance rests on `build_number`.
    core::ReleaseTrust trust = core::ReleaseTrust::with_keys({signer.release_key()});
    core::UpdateProgress progress;

    void SetUp() override {
        testsupport::write_file(exe, old_build);
        // An offered build must carry a build number above 3 to be accepted.
        trust.build_number = 3;
    }
    void serve(const std::string& build, std::optional<std::string> signature) {
        // The header carries the SHA-256 of exactly the bytes served, so the hash check passes and
        // only the signature decides.
        server.on("GET", download_route,
                  Reply{.body = build,
                        .content_type = "application/octet-stream",
                        .headers = {{"x-launcher-sha256", core::sha256_hex(build)}}});
        // The signature is looked for at the download path with ".minisig" appended.
        server.on("GET", download_route + ".minisig",
                  signature ? bytes_reply(*signature) : bytes_reply("", 404));
    }
    core::Result<void> update(const std::string& expected) {
        auto client = core::ApiClient::create(server.base_url(), testsupport::test_timeouts());
        return core::download_and_swap(client, exe, core::sha256_hex(expected), progress, {}, trust);
    }
};

// Catches a log that calls a build newer before its signature says so.
TEST_F(SignedUpdate, ASignedNewerBuildReplacesTheRunningOne) {
    // Captures the default logger's output. `Restore` puts the previous logger back when the test
    // leaves scope, including on an early ASSERT return.
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    struct Restore {
        std::shared_ptr<spdlog::logger> logger;
        ~Restore() { spdlog::set_default_logger(logger); }
    } restore{previous};

    // A build=3 signature offers nothing newer than the running build 3. The refusal must come
    // before any log line calls the build newer.
    serve(new_build, signer.sign(new_build, "build=3"));
    EXPECT_FALSE(update(new_build));
    EXPECT_EQ(log.str().find("newer launcher build"), std::string::npos) << log.str();

    serve(new_build, signer.sign(new_build, "build=4"));
    auto updated = update(new_build);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(testsupport::read_file(exe), new_build);
    // The announcement carries the build number from the signature, the signing key id and the
    // running build.
    EXPECT_NE(log.str().find("self-update: a newer launcher build is offered: build 4 signed by key " +
                             core::key_id_text(signer.release_key().id) + " (this is build 3)"),
              std::string::npos)
        << log.str();
}

TEST_F(SignedUpdate, RefusesEveryUnsignedOrOlderBuildAndKeepsTheRunningOne) {
    // "5" instead of "4" keeps the size but changes the bytes. Served with build 4's signature, it
    // passes the SHA-256 check and fails only the signature check.
    const std::string tampered = executable_magic + "signed build 5";  // same size, other bytes
    struct Case {
        const char* name;
        std::string served;
        std::optional<std::string> signature;
        std::string reason;
        bool downloads;  // whether the build itself is fetched before the refusal
    } cases[] = {
        {"unknown key", new_build, stranger.sign(new_build, "build=4"), "signed by an unknown key", false},
        {"bit flipped in the build", tampered, signer.sign(new_build, "build=4"),
         "the file does not match its signature", true},
        {"bit flipped in the signature", new_build,
         testsupport::flip_signature_bit(signer.sign(new_build, "build=4"), 1),
         "its signature or trusted comment was altered", false},
        {"missing signature", new_build, std::nullopt,
         "the server offers no signature for it (HTTP 404 for " + build_name + ".minisig)", false},
        {"same build number", new_build, signer.sign(new_build, "build=3"),
         "build 3 is not newer than the running build 3", false},
        {"older build number", new_build, signer.sign(new_build, "build=2"),
         "build 2 is not newer than the running build 3", false},
        {"no build number", new_build, signer.sign(new_build, "seq=9"),
         "its trusted comment does not hold one \"build=N\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        serve(c.served, c.signature);
        // The expected hash comes from the bytes actually served, so every refusal here must come
        // from signature checks.
        auto outcome = core::run_self_update(server.base_url(), exe, core::sha256_hex(c.served), {"--x"},
                                             progress, {}, testsupport::test_timeouts(), trust);
        EXPECT_FALSE(outcome.applied);
        EXPECT_EQ(outcome.error_text.rfind("verification failed for " + build_name + ": " + c.reason, 0), 0u)
            << outcome.error_text;
        EXPECT_EQ(testsupport::read_file(exe), old_build);
        // Nothing but the running executable may remain in the temporary folder: no download, no
        // copy and no signature file.
        EXPECT_EQ(testsupport::tree(temp.path()), std::set<std::string>{"Quorvale-Launcher.exe"});
        // Only the tampered-build case downloads before refusing. Every other case is refused from
        // the signature alone.
        EXPECT_EQ(server.count("GET", download_route), c.downloads ? 1u : 0u);
    }
}

}  // namespace
