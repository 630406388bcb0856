#pragma once

// Fetching what the operator signed: the manifest and launcher builds, each with
// its detached signature "<resource>.minisig" from the same origin.
#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/release_signature.hpp"
#include "core/release/release_trust.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"

namespace core {

// GET `url` + ".minisig": the signature of `what`, its trusted comment checked
// against the trusted keys. A signature the server does not have is refused.
// Through `over`, when given, instead of the agent.
Result<ReleaseSignature> fetch_release_signature(HttpAgent& agent, const std::string& url,
                                                 const ReleaseTrust& trust, std::string what,
                                                 HttpBatch* over = nullptr,
                                                 const std::atomic<bool>* cancel = nullptr);

// The manifest only after its signature: signature first, then the compressed
// manifest (held whole, never decompressed before it is verified), the release's
// number and expiry against what this launcher has accepted before, and only then
// decompressed and parsed. The state file is updated on success (unless the
// trust only reads it). Through `over` and ended by `cancel`, when given, as
// fetch_manifest.
Result<std::vector<ManifestEntry>> fetch_signed_manifest(ApiClient& client, const ReleaseTrust& trust,
                                                         HttpBatch* over = nullptr,
                                                         const std::atomic<bool>* cancel = nullptr);

// What a launcher build's signature claims: its build number ("build=N"), which
// must be above the running launcher's.
Result<std::uint64_t> signed_build_number(const ReleaseSignature& signature, const ReleaseTrust& trust);

}  // namespace core
