// The minisign signature reader: keys, both signatures, the format's limits,
// and signatures made by the stock minisign tool.
#include "core/release/release_signature.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_signer.hpp"

namespace {

using core::ReleaseSignature;
using testsupport::TestSigner;

// The bytes each signature in these tests covers; check_file receives their BLAKE2b-512 digest, so
// changing any byte must make it refuse.
constexpr std::string_view signed_file = "the signed file's bytes\n";
// The trusted comment signed along with the file; tests expect to read it back unchanged, and it
// uses the name=value words that comment_number parses.
constexpr std::string_view trusted_comment = "seq=7 expires=1900000000";

// Returns a Verification error's reason so cases can test its start with rfind(prefix, 0) == 0.
// Any other kind of error records a failure and falls back to the displayed text, so the prefix
// check fails visibly instead of calling as<> on the wrong kind.
std::string reason_of(const core::LauncherError& error) {
    EXPECT_TRUE(error.is<core::LauncherError::Verification>()) << error.display();
    return error.is<core::LauncherError::Verification>()
               ? error.as<core::LauncherError::Verification>().reason
               : error.display();
}

// Leading blanks and a trailing CR LF around the key line must be trimmed, and the parsed id and
// key bytes must equal those of the signer that wrote the line.
TEST(ReleaseKeys, ParsesTheBase64LineOfAPublicKeyFile) {
    TestSigner signer;
    auto key = core::parse_release_key("  " + signer.public_key_line() + "\r\n");
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(key->id, signer.release_key().id);
    EXPECT_EQ(key->public_key, signer.release_key().public_key);
}

// Inputs are: empty, first character dropped, one base64 character too many, algorithm tag
// changed, and right length but not base64; each must fail.
TEST(ReleaseKeys, RefusesWhatIsNotAMinisignPublicKey) {
    TestSigner signer;
    const std::string good = signer.public_key_line();
    std::string other_algorithm = good;
    other_algorithm[1] = 'X';  // "Ed" becomes another pair of bytes
    for (const std::string& bad :
         {std::string(), good.substr(1), good + "A", other_algorithm, std::string(good.size(), '*')}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(core::parse_release_key(bad));
    }
}

// Blanks around entries and the empty entries left by ";;" or a trailing ";" are skipped, so
// exactly two keys come back in order. An empty string gives an empty list rather than an error,
// but one unparseable entry fails the whole list.
TEST(ReleaseKeys, ListsAreSeparatedBySemicolonsAndAnyBadKeyFailsTheList) {
    TestSigner a, b;
    const std::string list =
        std::string(" ").append(a.public_key_line()).append(" ;; ").append(b.public_key_line()).append(";");
    auto keys = core::parse_release_keys(list);
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[1].id, b.release_key().id);
    EXPECT_TRUE(core::parse_release_keys("")->empty());
    EXPECT_FALSE(core::parse_release_keys(a.public_key_line() + ";garbage"));
}

// An unrelated key comes first in the list, so read must choose by the signature's key id. read
// checks the signature and comment, but the file itself is only checked later, through check_file
// and its digest.
TEST(ReleaseSignatureRead, AcceptsAGoodSignatureAndChecksTheFileSeparately) {
    TestSigner signer, other;
    const std::vector<core::ReleaseKey> keys{other.release_key(), signer.release_key()};
    auto signature = ReleaseSignature::read(signer.sign(signed_file, trusted_comment), keys, "manifest.gz");
    ASSERT_TRUE(signature) << signature.error().display();
    EXPECT_EQ(signature->key().id, signer.release_key().id);  // picked by the key id, not the first key
    EXPECT_EQ(signature->trusted_comment(), trusted_comment);
    EXPECT_TRUE(signature->check_file(core::blake2b_512(signed_file)));

    // XOR with 0x10 flips one bit of the fourth byte, which changes the digest; the refusal's text
    // must start with the verification prefix and name "manifest.gz" as given to read.
    std::string flipped(signed_file);
    flipped[3] ^= 0x10;
    auto mismatch = signature->check_file(core::blake2b_512(flipped));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(
        mismatch.error().display().rfind("verification failed for manifest.gz: the file does not match", 0),
        0u)
        << mismatch.error().display();
}

// One refusal case: a name for the trace, a builder given the trusted signer and a stranger whose
// key is not in the list, and the expected start of the reason.
struct HostileSignature {
    const char* name;
    std::function<std::string(const TestSigner& signer, const TestSigner& stranger)> file;
    const char* reason;  // the start of the refusal's reason
};

// Only signer's key is trusted. The cases cover key lookup, algorithm, tampering in each signed
// part, the size limit and the line layout; as the case names state, flip_signature_bit's index 1,
// 2 or 3 picks the file signature, trusted comment or global signature.
TEST(ReleaseSignatureRead, RefusesEveryHostileOrMalformedSignature) {
    const auto good = [](const TestSigner& s) { return s.sign(signed_file, trusted_comment); };
    const HostileSignature cases[] = {
        {"unknown key id", [](auto&, auto& stranger) { return stranger.sign(signed_file, trusted_comment); },
         "signed by an unknown key (key id "},
        {"legacy algorithm", [](auto& s, auto&) { return s.sign(signed_file, trusted_comment, false); },
         "its signature does not use the pre-hashed algorithm"},
        {"bit flipped in the trusted comment",
         [&](auto& s, auto&) { return testsupport::flip_signature_bit(good(s), 2); },
         "its signature or trusted comment was altered"},
        {"bit flipped in the file signature",
         [&](auto& s, auto&) { return testsupport::flip_signature_bit(good(s), 1); },
         "its signature or trusted comment was altered"},
        {"bit flipped in the global signature",
         [&](auto& s, auto&) { return testsupport::flip_signature_bit(good(s), 3); },
         "its signature or trusted comment was altered"},
        {"oversized file",
         [&](auto& s, auto&) { return good(s) + std::string(core::max_signature_bytes, '\n'); },
         "its signature file is larger than 4096 bytes"},
        {"empty file", [](auto&, auto&) { return std::string(); },
         "its signature file is not in minisign's format"},
        {"three lines",
         [&](auto& s, auto&) {
             // Searching back from size - 2 skips the final '\n' and finds the one ending the
             // third line; keeping up to and including it drops the fourth line.
             auto t = good(s);
             return t.substr(0, t.rfind('\n', t.size() - 2) + 1);
         },
         "its signature file is not in minisign's format"},
        {"a fifth line", [&](auto& s, auto&) { return good(s) + "extra\n"; },
         "its signature file is not in minisign's format"},
        {"no untrusted comment prefix", [&](auto& s, auto&) { return good(s).insert(0, 1, 'x'); },
         "its signature file is not in minisign's format"},
        {"trusted comment label missing",
         [&](auto& s, auto&) {
             // Starting the search at offset 10 skips the match inside the first line's "untrusted
             // comment: ", which begins at offset 2; 17 is the label's length, so only the third
             // line's label is removed.
             auto t = good(s);
             return t.replace(t.find("trusted comment: ", 10), 17, "");
         },
         "its signature file is not in minisign's format"},
        {"base64 padded with blanks",
         [&](auto& s, auto&) {
             // Puts a blank at the start of the second line, the base64 signature; read must
             // refuse it rather than trim it.
             auto t = good(s);
             return t.insert(t.find('\n') + 1, 1, ' ');
         },
         "its signature file is not in minisign's format"},
    };
    TestSigner signer, stranger;
    const std::vector<core::ReleaseKey> keys{signer.release_key()};
    // ASSERT_FALSE ends the whole test at the first case that is wrongly accepted, with its name
    // shown by SCOPED_TRACE.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = ReleaseSignature::read(c.file(signer, stranger), keys, "manifest.gz");
        ASSERT_FALSE(read);
        EXPECT_EQ(reason_of(read.error()).rfind(c.reason, 0), 0u) << read.error().display();
    }
}

// Both a copy with every '\n' turned into CR LF and the original with its final line end removed
// must be read successfully.
TEST(ReleaseSignatureRead, AcceptsCrLfLineEndsAndAMissingFinalLineEnd) {
    TestSigner signer;
    std::string text = signer.sign(signed_file, trusted_comment);
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The final '\n' is dropped only after crlf is built, so crlf keeps all four line ends.
    text.pop_back();
    for (const std::string& variant : {crlf, text}) {
        auto read = ReleaseSignature::read(variant, std::vector{signer.release_key()}, "x");
        EXPECT_TRUE(read) << read.error().display();
    }
}

// An empty outer optional means the comment is refused; an empty inner value means the word is
// absent. Words split on spaces or tabs, "subseq" does not count as "seq", 2^64 - 1 fits while
// 2^64 overflows, and a negative, empty or repeated value is refused.
TEST(TrustedComment, NumbersAreReadFromNameValueWords) {
    struct Case {
        const char* comment;
        const char* name;
        std::optional<std::uint64_t> value;  // absent: no such word
        // Whether comment_number must succeed; value is compared only when it does.
        bool ok;
    } cases[] = {
        {"seq=7 expires=1900000000", "seq", 7, true},
        {"seq=7\texpires=1900000000 channel=beta", "expires", 1900000000, true},
        {"channel=beta", "seq", std::nullopt, true},
        {"subseq=4 seq=5", "seq", 5, true},
        {"seq=18446744073709551615", "seq", 18446744073709551615ull, true},
        {"seq=18446744073709551616", "seq", std::nullopt, false},
        {"seq=-1", "seq", std::nullopt, false},
        {"seq=", "seq", std::nullopt, false},
        {"seq=1 seq=2", "seq", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        auto value = core::comment_number(c.comment, c.name);
        ASSERT_EQ(value.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*value, c.value);
        }
    }
}

// Made once by Debian's minisign (`minisign -G -W`, then `-S` and `-S -l` with
// the trusted comments below) and kept here, so the Windows build under Wine,
// which has no minisign, checks real signatures too.
namespace made_by_minisign {
// Key, signed file and both signatures are fixed in the source, so these checks run where the tool
// is not installed.
constexpr std::string_view public_key = "RWQNLMlNKQsl1uHNQIAkvFah+NifJKj4ytSdV67FJ8+8jVpgWWQJMEPP";
constexpr std::string_view file = "Quorvale release fixture: signed once by the stock minisign tool.\n";
constexpr std::string_view prehashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQNLMlNKQsl1u8pP97js9p/Vh5x1gmXRO/Ov+k39rszoCpbVt52c/vjmv51FYw9p2Od6VYOYt7KFu6/0O1LBdWsDSbADuoTpw0=\n"
    "trusted comment: seq=3 expires=4102444800 build=9\n"
    "t2dU8nTIIqqZTYKMyQ1gAZIvQwErc6+KVQrk999OhcSXP5xj20knKFq1N172Mp8sCuTIlFVmgYnIwLYyac6RAw==\n";
constexpr std::string_view legacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQNLMlNKQsl1gGVZ6lpdbFl5TvSYi2Ln3CwMY//X+LGRpLkuKh7GRTcoKKCLC4d7zE53jlVBwjecszC8f23x6PfclrRTo5yBQM=\n"
    "trusted comment: seq=3 expires=4102444800\n"
    "Q3THysNq+ho+sJG9H+dJ1RPtVm1mz6xH9tLLBDbxfW9lpHJe98RW7ZyPT1KCWki1cYp+DGWoGW8g1fwQO80iBA==\n";
}  // namespace made_by_minisign

// The fixture's prehashed signature must verify and return its trusted comment as signed, while a
// changed file and a legacy signature must be refused.
TEST(MinisignFixture, ItsSignatureVerifiesAndATamperedFileOrSignatureIsRefused) {
    namespace m = made_by_minisign;
    auto key = core::parse_release_key(m::public_key);
    ASSERT_TRUE(key) << key.error().display();
    const std::vector<core::ReleaseKey> keys{*key};

    auto read = ReleaseSignature::read(m::prehashed, keys, "payload.txt");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->trusted_comment(), "seq=3 expires=4102444800 build=9");
    EXPECT_TRUE(read->check_file(core::blake2b_512(m::file)));

    std::string tampered(m::file);
    // Changing only the first byte is enough for check_file to refuse the file.
    tampered[0] = 'q';
    EXPECT_FALSE(read->check_file(core::blake2b_512(tampered)));

    std::string other_comment(m::prehashed);
    // Five characters replace "seq=3"; the global signature covers the trusted comment, so the
    // edited copy must fail to read.
    other_comment.replace(other_comment.find("seq=3"), 5, "seq=4");
    auto forged = ReleaseSignature::read(other_comment, keys, "payload.txt");
    ASSERT_FALSE(forged);

    auto old_algorithm = ReleaseSignature::read(m::legacy, keys, "payload.txt");
    ASSERT_FALSE(old_algorithm);
    EXPECT_EQ(reason_of(old_algorithm.error()).rfind("its signature does not use the pre-hashed algorithm", 0), 0u);
}

#ifndef _WIN32
// Signatures of Debian's minisign, with a key it made (-W: no password). The
// tool runs on Linux; the Windows build under Wine is not given one.
class MinisignTool : public ::testing::Test {
  protected:
    // Makes a passwordless key pair in the temporary directory and takes the key from k.pub's
    // second line, since the first is its untrusted comment. Then it writes the file that sign()
    // signs; each test relies on keys and that file.
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(minisign_tool)) << "minisign missing: bash scripts/setup.sh sign";
        auto made = run({"-G", "-W", "-p", path("k.pub"), "-s", path("k.key")});
        ASSERT_EQ(made.exit_status, 0) << made.err;
        auto pub = testsupport::read_file(dir / "k.pub");
        auto line = pub.substr(pub.find('\n') + 1);
        auto key = core::parse_release_key(line.substr(0, line.find('\n')));
        ASSERT_TRUE(key) << key.error().display();
        keys.push_back(*key);
        testsupport::write_file(dir / "file", signed_file);
    }
    testsupport::ProgramOutput run(std::vector<std::string> args) {
        return testsupport::run_program(minisign_tool, args);
    }
    // Absolute path string for a name in the temporary directory, as passed on minisign's command
    // line.
    std::string path(const char* name) const { return (dir / name).string(); }
    // Signs "file" with the shared trusted comment plus any extra flags; minisign writes
    // file.minisig next to it, which is read back. A failed run is recorded, but whatever
    // file.minisig holds is still returned.
    std::string sign(std::vector<std::string> extra) {
        std::vector<std::string> args{
            "-S", "-s", path("k.key"), "-m", path("file"), "-t", std::string(trusted_comment)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto signed_ = run(args);
        EXPECT_EQ(signed_.exit_status, 0) << signed_.err;
        return testsupport::read_file(dir / "file.minisig");
    }

    static constexpr const char* minisign_tool = "/usr/bin/minisign";
    testsupport::TempDir dir;
    std::vector<core::ReleaseKey> keys;
};

// The digest computed from disk by blake2b_512_file must pass check_file as well as the in-memory
// digest.
TEST_F(MinisignTool, ItsPrehashedSignatureVerifies) {
    auto read = ReleaseSignature::read(sign({}), keys, "file");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->trusted_comment(), trusted_comment);
    EXPECT_TRUE(read->check_file(core::blake2b_512(signed_file)));
    auto from_disk = core::blake2b_512_file(dir / "file");
    ASSERT_TRUE(from_disk);
    EXPECT_TRUE(read->check_file(*from_disk));
}

TEST_F(MinisignTool, ItsLegacySignatureIsRefused) {
    // "-l" makes minisign write a legacy, non-prehashed signature, which read must refuse for its
    // algorithm.
    auto read = ReleaseSignature::read(sign({"-l"}), keys, "file");
    ASSERT_FALSE(read);
    EXPECT_EQ(reason_of(read.error()).rfind("its signature does not use the pre-hashed algorithm", 0), 0u);
}

// In the other direction, minisign -V must accept a TestSigner signature checked against a public
// key file in minisign's two-line layout.
TEST_F(MinisignTool, ItAcceptsWhatTheTestSignerMakes) {
    // The tests' own signer is only a stand-in if minisign agrees with it.
    TestSigner signer;
    testsupport::write_file(dir / "signer.pub",
                            "untrusted comment: test key\n" + signer.public_key_line() + "\n");
    testsupport::write_file(dir / "file.minisig", signer.sign(signed_file, trusted_comment));
    auto checked = run({"-V", "-p", path("signer.pub"), "-m", path("file")});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    // minisign prints the trusted comment on a successful check, so finding it confirms the
    // comment was read as signed.
    EXPECT_NE(checked.out.find(trusted_comment), std::string::npos) << checked.out;
}
#endif

}  // namespace
