/*
 * Fetches a signed manifest and the signatures of launcher builds. fetch_signed_manifest first
 * downloads and verifies manifest.gz.minisig and reads seq and expires from its trusted comment.
 * It then downloads the manifest, checks it against the signature and admits it against the state
 * stored in trust.state_file. Only then does it decode the manifest and save the new state.
 * signed_build_number reads a build's signed number and compares it with the running build.
 */
#include "core/release/signed_release.hpp"

#include <spdlog/spdlog.h>

#include <optional>

#include "core/base/text.hpp"
#include "core/net/http_body.hpp"
#include "core/server/server_resources.hpp"

namespace core {

namespace {

constexpr std::string_view manifest_name = "manifest.gz";

// A whole response body held in memory, at most `limit` bytes (else
// `too_large`). Bodies of error statuses are not read.
Result<CappedBody> fetch_body(HttpAgent& agent, HttpBatch* batch, const std::string& url, std::size_t limit,
                              LauncherError too_large, const std::atomic<bool>* cancel) {
    return read_capped_body(batch, agent, {.url = url, .timeout = TimeoutKind::Stall, .cancel = cancel},
                            {.bytes = limit, .too_large = std::move(too_large), .reads = is_success_status});
}

Result<SignedManifest> manifest_claim(const ReleaseSignature& signature) {
    auto seq = comment_number(signature.trusted_comment(), "seq");
    auto expires = comment_number(signature.trusted_comment(), "expires");
    // Both numbers must appear exactly once and parse; if either is missing, the manifest is
    // refused. The digest is left empty here and filled in once the manifest has been hashed.
    if (!seq || !expires || !*seq || !*expires)
        return fail(
            signature_refused(manifest_name, "its trusted comment does not hold one \"seq=N expires=T\" (\"" +
                                                 signature.trusted_comment() + "\")"));
    return SignedManifest{key_id_text(signature.key().id), **seq, **expires, {}};
}

}  // namespace

Result<ReleaseSignature> fetch_release_signature(HttpAgent& agent, const std::string& url,
                                                 const ReleaseTrust& trust, std::string what, HttpBatch* over,
                                                 const std::atomic<bool>* cancel) {
    // The cap matches ReleaseSignature::read's own, so an oversized file is refused during
    // download with the same reason.
    auto body = fetch_body(agent, over, url + ".minisig", max_signature_bytes,
                           signature_refused(what, "its signature file is larger than " +
                                                       std::to_string(max_signature_bytes) + " bytes"),
                           cancel);
    if (!body)
        return fail(body.error());
    if (body->status < 200 || body->status > 299)
        return fail(signature_refused(what, "the server offers no signature for it (HTTP " +
                                                std::to_string(body->status) + " for " + what + ".minisig)"));
    // read checks only the global signature; the caller must still run check_file on the signed
    // file's digest.
    return ReleaseSignature::read(body->bytes, trust.keys, std::move(what));
}

Result<std::vector<ManifestEntry>> fetch_signed_manifest(ApiClient& client, const ReleaseTrust& trust,
                                                         HttpBatch* over, const std::atomic<bool>* cancel) {
    const std::string url = client.base_url() + std::string(manifest_path);
    // The signature comes first, so an unknown key or a malformed comment refuses the manifest
    // before its larger body is downloaded.
    auto signature =
        fetch_release_signature(client.agent(), url, trust, std::string(manifest_name), over, cancel);
    if (!signature)
        return fail(signature.error());
    auto claim = manifest_claim(*signature);
    if (!claim)
        return fail(claim.error());
    auto body = fetch_body(
        client.agent(), over, url, max_manifest_bytes,
        LauncherError::io("manifest.gz larger than " + std::to_string(max_manifest_bytes >> 20) + " MiB"),
        cancel);
    if (!body)
        return fail(body.error());
    if (body->status < 200 || body->status > 299)
        return fail(LauncherError::server(body->status, "failed to download manifest.gz"));
    const Blake2b512 digest = blake2b_512(body->bytes);
    if (auto checked = signature->check_file(digest); !checked)
        return fail(checked.error());
    claim->digest = hex_lower(digest.data(), digest.size());
    // The state is reloaded from disk on each call. Admission happens before decoding, so an
    // expired or rolled-back manifest is never parsed.
    auto admitted = admit_release(load_release_state(trust.state_file), *claim, trust.clock());
    if (!admitted)
        return fail(admitted.error());
    auto entries = read_manifest_gz(body->bytes);
    if (!entries)
        return entries;
    // Read-only trust checks the manifest against the stored state but never advances that state.
    if (trust.read_only)
        return entries;
    // Failing to remember only narrows the protection to the expiry, as a lost file would.
    if (auto saved = save_release_state(*admitted, trust.state_file); !saved)
        spdlog::warn("signed releases: cannot write {}: {}", path_to_text(trust.state_file),
                     saved.error().display());
    return entries;
}

Result<std::uint64_t> signed_build_number(const ReleaseSignature& signature, const ReleaseTrust& trust) {
    const std::string& what = signature.what();
    auto build = comment_number(signature.trusted_comment(), "build");
    if (!build || !*build)
        return fail(signature_refused(what, "its trusted comment does not hold one \"build=N\" (\"" +
                                                signature.trusted_comment() + "\")"));
    // Equal counts as not newer: with running build 12, build=12 is refused and build=13 is
    // accepted.
    if (**build <= trust.build_number)
        return fail(signature_refused(what, "build " + std::to_string(**build) +
                                                " is not newer than the running build " +
                                                std::to_string(trust.build_number)));
    return **build;
}

}  // namespace core
