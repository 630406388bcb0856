// Which certificate authorities a request trusts: the blob handed to libcurl for
// each combination of the system's part, the build's extra CA and an agent's
// certificates; certificate fingerprints; Windows' own roots; and, in a build
// with QV_EXTRA_CA_FILE (scripts/mirror-build.sh), real HTTPS requests to a server
// whose certificate that CA signed.
#include "core/net/ca_trust.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <sstream>

#include "core/net/http.hpp"
#include "core/net/http_batch.hpp"
#include "core/release/build_identity.hpp"
#include "support/log_capture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h>

#include "core/platform/system_roots.hpp"
#endif

namespace fs = std::filesystem;
using testsupport::TestServer;

namespace {

// Made once with `openssl req -x509` (EC P-256): a root with no usage limit, and
// one limited to code signing. Their fingerprints are openssl's own output.
constexpr const char* root_a =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlTCCATugAwIBAgIUQo78t4f190WIKAliSQ503MBWfBEwCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUUXVvcnZhbGUgVGVzdCBSb290IEEwIBcNMjYxMjE0MjAxMjEy\n"
    "WhgPMjEyNjExMjAyMDEyMTJaMB8xHTAbBgNVBAMMFFF1b3J2YWxlIFRlc3QgUm9v\n"
    "dCBBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEr3yXS/zy0DFJCaDtokOwLgeK\n"
    "GivEMaHxC8/tL4YkLWNVucWdpF9C4mSa94cBBRpdaqbqWurSntR65kOt0pXLZaNT\n"
    "MFEwHQYDVR0OBBYEFBUr/ViMeirsioAtKnUkK2pMjBIvMB8GA1UdIwQYMBaAFBUr\n"
    "/ViMeirsioAtKnUkK2pMjBIvMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID\n"
    "SAAwRQIgFhTRBgb3H9ZBuyaFg9k0mSo38JkCHujb4dxRTtEDpyICIQDBlkVrCx6C\n"
    "Tc8BGwPucrYa4BaHcrYQkkA4GpN/Fi32rg==\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* root_a_fingerprint =
    "71:EB:43:FF:05:C0:EA:00:C0:BE:09:3D:40:71:34:EA:08:84:CC:55:35:C1:97:6B:53:AA:89:27:50:DD:A3:3D";
constexpr const char* code_signing_b =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBujCCAWCgAwIBAgIUbdXfUw2ISSM1KBtBINyMLHhRvk8wCgYIKoZIzj0EAwIw\n"
    "JzElMCMGA1UEAwwcUXVvcnZhbGUgVGVzdCBDb2RlIFNpZ25pbmcgQjAgFw0yNjEy\n"
    "MTQyMDEyMTJaGA8yMTI2MTEyMDIwMTIxMlowJzElMCMGA1UEAwwcUXVvcnZhbGUg\n"
    "VGVzdCBDb2RlIFNpZ25pbmcgQjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABHrb\n"
    "n94JMqHEpRqmPfxkCwj0V2dipLXDThVWvyCYvHl6gTWFdSt6PAZLyJsmcgTOQUq1\n"
    "glxmV1DFlKQU7MgqNAijaDBmMB0GA1UdDgQWBBTjZhuSID5et0MM8HrgsUCMVhIA\n"
    "DTAfBgNVHSMEGDAWgBTjZhuSID5et0MM8HrgsUCMVhIADTAPBgNVHRMBAf8EBTAD\n"
    "AQH/MBMGA1UdJQQMMAoGCCsGAQUFBwMDMAoGCCqGSM49BAMCA0gAMEUCIQCYbCsC\n"
    "ExliQNLWv13qs2zd2Q1EmGHWDX+h8AgpE+oHTwIgJGR8R5EqcwKLee8XW++u5Trn\n"
    "SyJn7Hw3moo9ISvjwNU=\n"
    "-----END CERTIFICATE-----\n";
constexpr const char* code_signing_b_fingerprint =
    "8A:D2:9E:CA:49:D3:13:A0:B1:57:49:71:0F:8E:DD:93:0F:E1:7C:FB:65:52:63:77:2F:CA:8D:D2:B1:9A:19:AB";

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

std::string without_final_line_break(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

}  // namespace

// Catches a blob that drops a part, mixes their order, glues one certificate's
// END line to the next BEGIN (libcurl's readers then lose both), or is set when
// nothing is added (on Windows that would trade Schannel's own verification for
// a copy of the roots).
TEST(CaBlob, CombinesTheSystemsPartTheBuildsCaAndTheAgentsInOrder) {
    const std::string sys = "-----BEGIN CERTIFICATE-----\nsys\n-----END CERTIFICATE-----\n";
    const std::string extra = "-----BEGIN CERTIFICATE-----\nextra\n-----END CERTIFICATE-----\n";
    const std::string agent = "-----BEGIN CERTIFICATE-----\nagent\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string system_part, extra, agent;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing added: libcurl's default", sys, "", "", std::nullopt},
        {"the build's CA after the system's part", sys, extra, "", sys + extra},
        {"the agent's certificates after the system's part", sys, "", agent, sys + agent},
        {"all three in order", sys, extra, agent, sys + extra + agent},
        {"no system part where libcurl keeps its own folder", "", extra, agent, extra + agent},
        {"parts without a final line break are still separated", without_final_line_break(sys),
         without_final_line_break(extra), without_final_line_break(agent), sys + extra + agent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::ca_blob_text(c.system_part, c.extra, c.agent), c.expected);
    }
}

// Catches a build without an extra CA handing libcurl a blob anyway (on Windows
// Schannel would then verify against a copy of the roots instead of the system),
// and an agent's certificates that do not come after the system's part.
TEST(CaBlob, ARequestGetsABlobOnlyWhenSomethingIsAdded) {
    const std::string_view extra = core::extra_ca_pem();
    for (const std::optional<std::string>& nothing :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto blob = core::request_ca_blob(nothing);
        ASSERT_EQ(blob != nullptr, !extra.empty());
        if (blob) {
            EXPECT_NE(blob->find(extra), std::string::npos);
        }
    }
    auto told = core::request_ca_blob(std::string(root_a));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->rfind(core::system_part_for_blob(), 0), 0u);
    EXPECT_EQ(told->substr(told->size() - std::string_view(root_a).size()), root_a);
}

// Catches a libcurl with only a CA file losing the system's certificates once a
// blob is set, and one with a CA folder getting hundreds of them copied for nothing.
TEST(CaBlob, RepeatsTheSystemsCaFileOnlyWhereLibcurlHasNoCaFolder) {
    testsupport::TempDir temp;
    const fs::path bundle = temp / "ca-certificates.crt";
    testsupport::write_file(bundle, root_a);
    struct Case {
        const char* name;
        const char* folder;
        std::optional<fs::path> file;
        std::string expected;
    } cases[] = {
        {"folder and file: the folder stays beside the blob", "/etc/ssl/certs", bundle, ""},
        {"a folder alone", "/etc/ssl/certs", std::nullopt, ""},
        {"a file alone is repeated", nullptr, bundle, root_a},
        {"an empty folder name counts as none", "", bundle, root_a},
        {"a file that cannot be read adds nothing", nullptr, temp / "missing.crt", ""},
        {"neither", nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::system_part_for_openssl(c.folder, c.file), c.expected);
    }
}

// Catches fingerprints that differ from openssl's (the ones an operator
// compares), and a broken block that hides the ones after it.
TEST(CaFingerprints, MatchOpensslsAndSkipOnlyWhatDoesNotDecode) {
    const std::string broken = "-----BEGIN CERTIFICATE-----\n%%not base64%%\n-----END CERTIFICATE-----\n";
    struct Case {
        const char* name;
        std::string pem;
        std::vector<std::string> expected;
    } cases[] = {
        {"one", root_a, {root_a_fingerprint}},
        {"two in order",
         std::string(code_signing_b) + root_a,
         {code_signing_b_fingerprint, root_a_fingerprint}},
        {"CR LF lines",
         [] {
             std::string crlf;
             for (char ch : std::string(root_a))
                 crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             return crlf;
         }(),
         {root_a_fingerprint}},
        {"a broken block between two",
         std::string(root_a) + broken + code_signing_b,
         {root_a_fingerprint, code_signing_b_fingerprint}},
        {"no END line", "-----BEGIN CERTIFICATE-----\nMIIB\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::certificate_fingerprints(c.pem), c.expected);
    }
}

// Catches a build whose extra CA cannot be read (every HTTPS request would fail)
// and a report that shows another CA than the one compiled in.
TEST(CaFingerprints, EveryCertificateOfTheBuildsExtraCaDecodes) {
    const std::string_view pem = core::extra_ca_pem();
    const auto& identity = core::built_in_identity();
    EXPECT_EQ(identity.extra_ca, !pem.empty());
    EXPECT_EQ(core::certificate_fingerprints(pem).size(), count_of(pem, "-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(identity.extra_ca_fingerprints, core::certificate_fingerprints(pem));
}

#ifndef _WIN32
// Catches a blob that replaces the system's store on Linux: libcurl's OpenSSL
// back end must still name its CA folder (Debian: /etc/ssl/certs) when it
// verifies a server with a blob set. Read from libcurl's own verbose report.
TEST(CaBlob, TheSystemsCaFolderStaysInUseBesideABlob) {
    QV_REQUIRE_TLS_SERVER();
    char* folder = nullptr;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
    const std::string ca_folder = folder ? folder : "";
    curl_easy_cleanup(curl);
    if (ca_folder.empty())
        GTEST_SKIP() << "this libcurl has no CA folder: the system's CA file is repeated in the blob instead";

    testsupport::DebugLogCapture log;

    TestServer secure(TestServer::Mode::HttpsSelfSigned);
    secure.on("GET", "/ok", testsupport::Reply{.body = "ok"});
    core::HttpAgent agent;
    agent.trust_certificates(secure.certificate_pem());
    auto head = agent.perform({.url = secure.base_url() + "/ok"});
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->status, 200);
    EXPECT_NE(log.text().find("CApath: " + ca_folder), std::string::npos) << log.text();
}
#endif

#ifdef _WIN32
namespace {

struct MemoryStore {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    MemoryStore() = default;
    MemoryStore(const MemoryStore&) = delete;
    MemoryStore& operator=(const MemoryStore&) = delete;
    ~MemoryStore() { CertCloseStore(store, 0); }
    bool add(const char* pem) {
        DWORD size = 0;
        if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
            return false;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem, 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
            return false;
        return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
    }
};

}  // namespace

// Catches roots missing from the blob Schannel gets (it then trusts only the
// blob) and roots limited to other uses being trusted for servers.
TEST(SystemRoots, OnlyRootsValidForServersGoIntoTheBlob) {
    MemoryStore store;
    ASSERT_TRUE(store.store);
    ASSERT_TRUE(store.add(root_a));
    ASSERT_TRUE(store.add(code_signing_b));
    const std::string pem = core::platform::server_root_certificates_pem(store.store);
    EXPECT_EQ(core::certificate_fingerprints(pem), std::vector<std::string>{root_a_fingerprint}) << pem;
}

// Catches a system part that is empty or does not decode: with an extra CA every
// request would then fail, the system's servers included.
TEST(SystemRoots, TheUsersRootStoreIsReadAndEveryCertificateDecodes) {
    const std::string pem = core::platform::server_root_certificates_pem();
    ASSERT_FALSE(pem.empty());
    EXPECT_EQ(core::certificate_fingerprints(pem).size(), count_of(pem, "-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(core::system_part_for_blob(), pem);
}
#endif

// ---- a build with QV_EXTRA_CA_FILE ----------------------------------------------

namespace {

// The server certificate the build's CA signed, and its key (scripts/mirror-build.sh).
std::optional<std::pair<fs::path, fs::path>> extra_ca_server_files() {
    const char* cert = std::getenv("QV_TEST_EXTRA_CA_SERVER_CERT");
    const char* key = std::getenv("QV_TEST_EXTRA_CA_SERVER_KEY");
    if (!cert || !key || !*cert || !*key)
        return std::nullopt;
    return std::make_pair(fs::path(cert), fs::path(key));
}

}  // namespace

struct BuiltInExtraCa : ::testing::Test {
    void SetUp() override {
        QV_REQUIRE_TLS_SERVER();
        if (core::extra_ca_pem().empty())
            GTEST_SKIP() << "needs a build with QV_EXTRA_CA_FILE (scripts/mirror-build.sh)";
        files = extra_ca_server_files();
        if (!files)
            GTEST_SKIP()
                << "needs QV_TEST_EXTRA_CA_SERVER_CERT and QV_TEST_EXTRA_CA_SERVER_KEY: a certificate "
                   "for 127.0.0.1 that the build's CA signed, and its key";
        server = std::make_unique<TestServer>(files->first, files->second);
        server->on("GET", "/api/v1/status",
                   testsupport::Reply{
                       .body = R"({"status":"online","version":"7.1","players_online":4,"uptime_secs":1,)"
                               R"("game_host":"127.0.0.1","game_port":7001,"chat_host":"127.0.0.1",)"
                               R"("chat_port":7002,"instance_id":"eu-1","manifest_files":2,)"
                               R"("manifest_bytes":9,"credits":"c"})"});
    }
    std::optional<std::pair<fs::path, fs::path>> files;
    std::unique_ptr<TestServer> server;
};

// Catches a CA compiled in but not handed to the single-request agent.
TEST_F(BuiltInExtraCa, TheAgentTrustsAServerTheCaSignedWithoutBeingTold) {
    core::HttpAgent agent;
    auto head = agent.perform({.url = server->base_url() + "/api/v1/status"});
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->status, 200);
}

// Catches a CA compiled in but not handed to the batch that fetches game files.
TEST_F(BuiltInExtraCa, TheBatchTrustsAServerTheCaSigned) {
    core::HttpBatch batch({}, std::nullopt, 2);
    auto head = batch.perform({.url = server->base_url() + "/api/v1/status"});
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(head->status, 200);
}

// Catches an extra CA that switches verification off, or that replaces an
// agent's own certificates instead of adding to them.
TEST_F(BuiltInExtraCa, OtherServersStayRefusedAndAnAgentsCertificatesStillCount) {
    TestServer stranger(TestServer::Mode::HttpsSelfSigned);
    stranger.on("GET", "/ok", testsupport::Reply{.body = "ok"});
    core::HttpAgent plain;
    auto refused = plain.perform({.url = stranger.base_url() + "/ok"});
    ASSERT_FALSE(refused) << "a self-signed server was accepted";
    EXPECT_TRUE(refused.error().is<core::LauncherError::Network>()) << refused.error().display();

    core::HttpAgent told;
    told.trust_certificates(stranger.certificate_pem());
    for (const std::string& url : {stranger.base_url() + "/ok", server->base_url() + "/api/v1/status"}) {
        SCOPED_TRACE(url);
        auto head = told.perform({.url = url});
        ASSERT_TRUE(head) << head.error().display();
        EXPECT_EQ(head->status, 200);
    }
}

// Catches the shipped executable not carrying the CA: its --check-only report
// reaches the server.
TEST_F(BuiltInExtraCa, TheLauncherItselfReachesTheServer) {
    auto run = testsupport::run_program(testsupport::launcher_executable(),
                                        {"--check-only", "--server", server->base_url()});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("Server OK  : 7.1 | players=4 | manifest_files=2"), std::string::npos) << run.out;
}
