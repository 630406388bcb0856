#pragma once

// Which signed releases this launcher accepts, and what it remembers about them
// to refuse an old release (rollback) or an outdated one kept alive (freeze).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/release/release_signature.hpp"

namespace core {

// Beside the settings file; it holds nothing secret.
inline constexpr const char* release_state_file_name = "veyl-launcher.releases";

struct ReleaseTrust {
    // True when the launcher was built with keys: then every manifest and every
    // launcher build must be signed by one of them, with no way to switch it off.
    bool required = false;
    std::vector<ReleaseKey> keys;
    std::filesystem::path state_file;      // empty: nothing is remembered between runs
    bool read_only = false;                // the state file is read, never written (reports)
    std::uint64_t build_number = 0;        // of the running launcher
    std::function<std::uint64_t()> clock;  // Unix seconds

    // The keys and build number this launcher was built with (QV_RELEASE_KEYS,
    // QV_BUILD_NUMBER) and the system clock.
    static ReleaseTrust built_in(std::filesystem::path state_file = {});
    // Signatures required from these keys (tests, tools).
    static ReleaseTrust with_keys(std::vector<ReleaseKey> keys, std::filesystem::path state_file = {});
};

// The newest release accepted from one key.
struct KeyRecord {
    std::uint64_t seq = 0;
    std::string digest;  // BLAKE2b-512 of that manifest, hexadecimal

    bool operator==(const KeyRecord&) const = default;
};

struct ReleaseState {
    std::map<std::string, KeyRecord> keys;  // by key_id_text
    // The latest clock reading at which a signed manifest was accepted (always
    // before that manifest's signed expiry): time never runs below it, so a clock
    // set back cannot revive an expired manifest.
    std::uint64_t time_floor = 0;

    bool operator==(const ReleaseState&) const = default;
};

// What a verified manifest signature claims.
struct SignedManifest {
    std::string key_id;
    std::uint64_t seq = 0;
    std::uint64_t expires = 0;
    std::string digest;
};

// The state after accepting `release` at `clock`, or why it is refused:
// expired, rolled back, or the same release number with other contents.
Result<ReleaseState> admit_release(const ReleaseState& state, const SignedManifest& release,
                                   std::uint64_t clock);

// A missing or unreadable file is an empty state (the protection then narrows to
// the expiry); unknown lines are ignored.
ReleaseState load_release_state(const std::filesystem::path& path);
std::string render_release_state(const ReleaseState& state);
ReleaseState parse_release_state(std::string_view text);
Result<void> save_release_state(const ReleaseState& state, const std::filesystem::path& path);

// "2026-12-01 00:00:00 UTC"
std::string utc_time_text(std::uint64_t unix_seconds);

}  // namespace core
