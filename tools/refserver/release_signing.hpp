#pragma once

// The operator's side of a signed release: the public keys the launcher was
// built with, the check of a manifest signature made offline, and the minisign
// command that makes one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/release_signature.hpp"
#include "refserver/expected.hpp"

namespace refserver {

// A minisign ".pub" file: an untrusted comment line, then the key's base64 line.
Expected<core::ReleaseKey> read_public_key_file(const std::filesystem::path& file);

// What a signature's trusted comment says about its release.
struct ReleaseStamp {
    std::uint64_t seq = 0;
    std::uint64_t expires = 0;
};

// The "seq=N expires=T" of a signature file, read without checking the
// signature (for what the served root already holds); absent when either is missing.
std::optional<ReleaseStamp> read_release_stamp(std::string_view minisig);

struct CheckedSignature {
    std::string key_id;
    ReleaseStamp stamp;
};

// Accepts a signature file only as a launcher with `keys` would: one of the
// keys, the prehashed algorithm, a good global signature, the exact bytes of
// `manifest`, and a "seq=N expires=T" comment that has not expired at `now`.
Expected<CheckedSignature> check_manifest_signature(std::string_view minisig,
                                                    const std::filesystem::path& manifest,
                                                    const std::vector<core::ReleaseKey>& keys,
                                                    std::uint64_t now);

// The minisign command that signs "manifest.gz" in the current folder with the
// secret key named like `public_key_file` (quorvale-main.pub: quorvale-main.key).
std::string sign_command(const std::filesystem::path& public_key_file, const ReleaseStamp& stamp);

}  // namespace refserver
