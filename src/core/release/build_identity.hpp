#pragma once

// What this build is and whom it trusts, as CMake compiled it in: the version,
// the build number and commit, the release keys, the default server and the
// download origins, and the extra CA. --version, --diagnose and the CREDITS
// tab show it, so an operator can check a binary against what they sign.
#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct BuildIdentity {
    std::string version;
    std::uint64_t build_number = 0;
    std::string commit;                        // `git rev-parse --short HEAD` at configure time, or "unknown"
    bool releases_signed = false;              // built with QV_RELEASE_KEYS
    std::vector<std::string> release_key_ids;  // as minisign prints them
    std::string server_origin;
    std::vector<std::string> download_origins;       // used with the default server
    bool extra_ca = false;                           // built with QV_EXTRA_CA_FILE
    std::vector<std::string> extra_ca_fingerprints;  // SHA-256, one per certificate
};

// This build's identity, gathered once.
const BuildIdentity& built_in_identity();

// "0.2.0 (build 12, commit 1a2b3c4)": the first word stays the bare version.
std::string version_text(const BuildIdentity& identity);
// The key ids separated by ", ", or "unsigned releases accepted".
std::string release_keys_text(const BuildIdentity& identity);
// The origins separated by "; ", as QV_DOWNLOAD_ORIGIN lists them; none: the
// server serves its own files.
std::string origins_text(const std::vector<std::string>& origins);
// "none (the system's certificate store only)", or the count and fingerprints of
// the certificates trusted besides the system's store.
std::string extra_ca_text(const BuildIdentity& identity);

}  // namespace core
