// What a build says about itself: the texts of --version, the report and the
// CREDITS tab for each kind of build, and that the built-in identity is the one
// CMake compiled in.
#include "core/release/build_identity.hpp"

#include <gtest/gtest.h>

#include "core/net/ca_trust.hpp"
#include "core/release/release_trust.hpp"
#include "core/server/download_origins.hpp"
#include "core/settings/config.hpp"

namespace {

core::BuildIdentity identity_of(bool signed_releases, std::vector<std::string> keys,
                                std::vector<std::string> origins, bool extra_ca,
                                std::vector<std::string> fingerprints) {
    core::BuildIdentity identity;
    identity.version = "0.2.0";
    identity.build_number = 12;
    identity.commit = "1a2b3c4";
    identity.releases_signed = signed_releases;
    identity.release_key_ids = std::move(keys);
    identity.server_origin = "https://launcher.example.org";
    identity.download_origins = std::move(origins);
    identity.extra_ca = extra_ca;
    identity.extra_ca_fingerprints = std::move(fingerprints);
    return identity;
}

}  // namespace

// Catches a version line whose first word is no longer the bare version (scripts
// read it), or that leaves out the build number an operator compares with build=N.
TEST(BuildIdentity, VersionTextStartsWithTheVersionAndNamesBuildAndCommit) {
    EXPECT_EQ(core::version_text(identity_of(false, {}, {}, false, {})), "0.2.0 (build 12, commit 1a2b3c4)");
}

// Catches a keyless build that claims keys, a keyed build whose keys did not
// parse being shown as accepting unsigned releases, and lost or reordered lists.
TEST(BuildIdentity, TextsForEachKindOfBuild) {
    struct Case {
        const char* name;
        core::BuildIdentity identity;
        const char* keys;
        const char* origins;
        const char* extra_ca;
    } cases[] = {
        {"unsigned, one origin, no CA", identity_of(false, {}, {"https://files.example.org"}, false, {}),
         "unsigned releases accepted", "https://files.example.org",
         "none (the system's certificate store only)"},
        {"two keys, three mirrors, one CA",
         identity_of(true, {"7F3A1B2C3D4E5F60", "0011223344556677"},
                     {"https://a.example", "https://b.example", "https://c.example"}, true, {"AB:CD"}),
         "7F3A1B2C3D4E5F60, 0011223344556677", "https://a.example; https://b.example; https://c.example",
         "1 certificate besides the system's store, SHA-256 AB:CD"},
        {"keys that did not parse, no origin, two CAs", identity_of(true, {}, {}, true, {"AB", "CD"}),
         "no usable key: every release is refused", "none (the server serves its own files)",
         "2 certificates besides the system's store, SHA-256 AB, CD"},
        {"a CA file that does not decode", identity_of(false, {}, {"https://f.example"}, true, {}),
         "unsigned releases accepted", "https://f.example",
         "no certificate in it decodes (HTTPS requests fail)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::release_keys_text(c.identity), c.keys);
        EXPECT_EQ(core::origins_text(c.identity.download_origins), c.origins);
        EXPECT_EQ(core::extra_ca_text(c.identity), c.extra_ca);
    }
}

// Catches an identity gathered from anything but what the build trusts: the
// keys and build number of its release checks, its default server and origins.
TEST(BuildIdentity, TheBuiltInOneIsWhatTheBuildTrusts) {
    const auto& identity = core::built_in_identity();
    const auto trust = core::ReleaseTrust::built_in();
    EXPECT_EQ(identity.version, core::launcher_version);
    EXPECT_EQ(identity.build_number, trust.build_number);
    EXPECT_EQ(identity.releases_signed, trust.required);
    ASSERT_EQ(identity.release_key_ids.size(), trust.keys.size());
    for (std::size_t i = 0; i < trust.keys.size(); ++i)
        EXPECT_EQ(identity.release_key_ids[i], core::key_id_text(trust.keys[i].id));
    EXPECT_EQ(identity.server_origin, core::default_server_origin);
    EXPECT_EQ(identity.download_origins, core::split_origins(core::download_origin));
    EXPECT_EQ(identity.extra_ca, !core::extra_ca_pem().empty());
    // git's short form, or "unknown" where the sources were not a checkout.
    EXPECT_TRUE(identity.commit == "unknown" ||
                (identity.commit.size() >= 4 &&
                 identity.commit.find_first_not_of("0123456789abcdef") == std::string::npos))
        << identity.commit;
}
