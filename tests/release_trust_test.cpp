// Rollback and freeze protection: which signed manifests are admitted given
// what was accepted before, and the state file that remembers it.
#include "core/release/release_trust.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using core::KeyRecord;
using core::ReleaseState;
using core::SignedManifest;

// Two digests of the same length that differ, so a release number seen with one and offered with
// the other counts as changed contents.
const std::string digest_a(128, 'a');
const std::string digest_b(128, 'b');
// Two key ids: release numbers are kept per key, so release 9 under key_id does not stop release 1
// under backup_key_id (see the last case).
constexpr const char* key_id = "0123456789ABCDEF";
constexpr const char* backup_key_id = "FEDCBA9876543210";

// Builds the state left after key_id accepted release seq with this digest, with the clock floor
// remembered at that time.
ReleaseState seen(std::uint64_t seq, const std::string& digest, std::uint64_t time_floor) {
    ReleaseState state;
    state.keys[key_id] = KeyRecord{seq, digest};
    state.time_floor = time_floor;
    return state;
}

TEST(AdmitRelease, AdmitsOrRefusesByNumberDigestAndExpiry) {
    struct Case {
        const char* name;
        ReleaseState before;
        SignedManifest release;
        std::uint64_t clock;
        const char* refusal;  // start of the reason; null when admitted
    } cases[] = {
        {"first release ever", {}, {key_id, 1, 2000, digest_a}, 1000, nullptr},
        {"newer release", seen(4, digest_a, 900), {key_id, 5, 2000, digest_b}, 1000, nullptr},
        {"the same release again", seen(5, digest_a, 900), {key_id, 5, 2000, digest_a}, 1000, nullptr},
        {"older release",
         seen(5, digest_a, 900),
         {key_id, 4, 2000, digest_b},
         1000,
         "rolled back: release 4 is older than release 5"},
        {"same number, other manifest",
         seen(5, digest_a, 900),
         {key_id, 5, 2000, digest_b},
         1000,
         "release 5 of key 0123456789ABCDEF was already accepted with other contents"},
        {"expired", {}, {key_id, 1, 1000, digest_a}, 1000, "expired: its signature was valid until"},
        {"clock set back before a seen signature",
         seen(5, digest_a, 3000),
         {key_id, 5, 2000, digest_a},
         1000,
         "expired: its signature was valid until 1970-01-01 00:33:20 UTC (this computer's clock says"},
        {"another key counts on its own",
         seen(9, digest_a, 900),
         {backup_key_id, 1, 2000, digest_b},
         1000,
         nullptr},
    };
    // The two expiry cases set the clock rule. An expiry equal to the clock (1000 and 1000) is
    // refused. A release valid until 2000 is refused at clock 1000 when the floor is 3000, so the
    // expiry is judged against the floor.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto admitted = core::admit_release(c.before, c.release, c.clock);
        if (!c.refusal) {
            ASSERT_TRUE(admitted) << admitted.error().display();
            EXPECT_EQ(admitted->keys.at(c.release.key_id), (KeyRecord{c.release.seq, c.release.digest}));
            // The floor only rises: "newer release" moves it from 900 to the clock 1000, and the
            // next test keeps 5000 against a clock of 100.
            EXPECT_EQ(admitted->time_floor, std::max(c.clock, c.before.time_floor));
            continue;
        }
        ASSERT_FALSE(admitted);
        const auto& error = admitted.error();
        ASSERT_TRUE(error.is<core::LauncherError::Verification>());
        // rfind(prefix, 0) == 0 holds only when the reason starts with the expected text, so the
        // tail of each message may vary.
        EXPECT_EQ(error.as<core::LauncherError::Verification>().reason.rfind(c.refusal, 0), 0u)
            << error.display();
        // display() puts the manifest's file name in front of the bare reason.
        EXPECT_EQ(error.display().rfind("verification failed for manifest.gz: ", 0), 0u);
    }
}

TEST(AdmitRelease, TheTimeFloorNeverMovesBack) {
    auto admitted = core::admit_release(seen(1, digest_a, 5000), {key_id, 2, 9000, digest_b}, 100);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->time_floor, 5000u);
}

TEST(ReleaseStateFile, RoundTripsAndIgnoresWhatItDoesNotKnow) {
    ReleaseState state = seen(42, digest_a, 1765000000);
    state.keys[backup_key_id] = KeyRecord{3, digest_b};
    EXPECT_EQ(core::parse_release_state(core::render_release_state(state)), state);

    // Besides one well-formed key line, the text holds a key whose id is SHORT, a key whose number
    // is x, and a line of no known form. Each is skipped without failing the parse, and the time
    // line is still read.
    const std::string text = "time 77\nkey " + std::string(key_id) + " 9 " + digest_a + "\nkey SHORT 1 " +
                             digest_a + "\nkey " + backup_key_id + " x " + digest_b + "\nnonsense line\n";
    ReleaseState parsed = core::parse_release_state(text);
    EXPECT_EQ(parsed.time_floor, 77u);
    ASSERT_EQ(parsed.keys.size(), 1u);
    EXPECT_EQ(parsed.keys.at(key_id).seq, 9u);
}

TEST(ReleaseStateFile, AMissingFileIsAnEmptyStateAndSavingReplacesIt) {
    testsupport::TempDir dir;
    const auto path = dir / core::release_state_file_name;
    // A file that does not exist loads as the default state, the one a first run starts from.
    EXPECT_EQ(core::load_release_state(path), ReleaseState{});
    ASSERT_TRUE(core::save_release_state(seen(1, digest_a, 10), path));
    ASSERT_TRUE(core::save_release_state(seen(2, digest_b, 20), path));
    EXPECT_EQ(core::load_release_state(path), seen(2, digest_b, 20));
    // Once saving returns, no file with the .tmp suffix is left beside the state file.
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string(core::release_state_file_name) + ".tmp")));
}

TEST(UtcTimeText, FormatsUnixSeconds) {
    EXPECT_EQ(core::utc_time_text(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(core::utc_time_text(1767225600), "2026-01-01 00:00:00 UTC");
}

}  // namespace
