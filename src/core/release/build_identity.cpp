// The only file built with the commit, so a new commit rebuilds one file.
#include "core/release/build_identity.hpp"

#include "build_commit.inc"  // generated: QV_GIT_COMMIT
#include "core/net/ca_trust.hpp"
#include "core/release/release_trust.hpp"
#include "core/server/download_origins.hpp"
#include "core/settings/config.hpp"

namespace core {

namespace {

// Puts the separator only between items, so {"a","b"} with ", " gives "a, b", and an empty vector
// gives an empty string.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : std::string(separator)) + item;
    return out;
}

// Collects the build's trust settings from their own modules. The release keys come from
// ReleaseTrust::built_in, so a key list that failed to parse shows as no ids while releases_signed
// stays true.
BuildIdentity gather() {
    BuildIdentity identity;
    identity.version = launcher_version;
    identity.commit = QV_GIT_COMMIT;
    const ReleaseTrust trust = ReleaseTrust::built_in();
    identity.build_number = trust.build_number;
    identity.releases_signed = trust.required;
    for (const auto& key : trust.keys)
        identity.release_key_ids.push_back(key_id_text(key.id));
    identity.server_origin = default_server_origin;
    identity.download_origins = split_origins(download_origin);
    // extra_ca only records that a PEM was compiled in at all. The fingerprints can still be empty
    // when none of it decodes, and extra_ca_text tells the two cases apart.
    identity.extra_ca = !extra_ca_pem().empty();
    identity.extra_ca_fingerprints = certificate_fingerprints(extra_ca_pem());
    return identity;
}

}  // namespace

const BuildIdentity& built_in_identity() {
    // A function-local static is initialised once, even when first calls run concurrently, so
    // gather runs on the first call only.
    static const BuildIdentity identity = gather();
    return identity;
}

std::string version_text(const BuildIdentity& identity) {
    return identity.version + " (build " + std::to_string(identity.build_number) + ", commit " +
           identity.commit + ")";
}

std::string release_keys_text(const BuildIdentity& identity) {
    if (!identity.releases_signed)
        return "unsigned releases accepted";
    // CMake checks the keys' form; a build whose keys still do not parse refuses everything.
    if (identity.release_key_ids.empty())
        return "no usable key: every release is refused";
    return joined(identity.release_key_ids, ", ");
}

std::string origins_text(const std::vector<std::string>& origins) {
    return origins.empty() ? std::string("none (the server serves its own files)") : joined(origins, "; ");
}

std::string extra_ca_text(const BuildIdentity& identity) {
    const auto& prints = identity.extra_ca_fingerprints;
    if (!identity.extra_ca)
        return "none (the system's certificate store only)";
    if (prints.empty())
        return "no certificate in it decodes (HTTPS requests fail)";
    return std::to_string(prints.size()) + (prints.size() == 1 ? " certificate" : " certificates") +
           " besides the system's store, SHA-256 " + joined(prints, ", ");
}

}  // namespace core
