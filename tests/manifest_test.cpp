/*
 * Checks how manifest text becomes entries: each line carries a digest, a size, an extra number
 * and a path split at single spaces, and parse_manifest keeps well-formed lines in order while
 * skipping the rest without failing. Path rules are tested through parsing and directly through
 * is_safe_manifest_path and the Windows name helpers, whose verdict on some names depends on the
 * build platform. fetch_manifest is driven against a local test server serving a gzip body at
 * /api/v1/manifest.gz, with broken transfers and broken gzip data mapped to Io, Network or server
 * errors. read_manifest_gz applies the same decoding to bytes already in memory.
 */
#include "core/server/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/gzip.hpp"
#include "support/test_server.hpp"

using core::ManifestEntry;
using core::parse_manifest;
using testsupport::gzip;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

// A 64-character lower-case hex digest; upper_digest has the same letters in upper case, and
// parsing it must yield digest, since every expected entry carries the lower-case form.
const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string upper_digest = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Joins the four fields with single spaces and adds no line ending, so a case appends its own CR
// or LF.
std::string line(std::string_view d, std::string_view size, std::string_view extra, std::string_view path) {
    return std::string(d) + " " + std::string(size) + " " + std::string(extra) + " " + std::string(path);
}

ManifestEntry entry(std::string path, std::uint64_t size = 1, std::uint64_t extra = 0) {
    return ManifestEntry{digest, std::move(path), size, extra};
}

struct LineCase {
    const char* name;
    std::string text;
    std::optional<ManifestEntry> expected;  // absent: the line is skipped
};

}  // namespace

TEST(ParseManifest, LinesAreAcceptedOrSkippedByTheFieldRules) {
    // nbsp is trimmed around the numbers and before the digest just like a tab, as two of the
    // cases show.
    const std::string nbsp = "\xC2\xA0";
    // Worked limits: a digest must be exactly 64 bytes, 63 or 65 fail, while 64 letters z pass
    // unchanged, so only the length is checked; 18446744073709551615, the largest 64-bit value, is
    // kept as a size and one more is refused; the three bytes before the digest in the
    // byte-order-mark case make it 67 long, so that line is skipped.
    const LineCase cases[] = {
        {"plain line", line(digest, "1048576", "0", "data/sound/music 01.ogg"),
         entry("data/sound/music 01.ogg", 1048576)},
        {"CR LF ending", line(digest, "1", "0", "a.bin") + "\r", entry("a.bin")},
        {"several CRs", line(digest, "1", "0", "a.bin") + "\r\r\r", entry("a.bin")},
        {"upper-case digest is lower-cased", line(upper_digest, "1", "0", "a.bin"), entry("a.bin")},
        {"63-character digest", line(digest.substr(1), "1", "0", "a.bin"), std::nullopt},
        {"65-character digest", line(digest + "0", "1", "0", "a.bin"), std::nullopt},
        {"non-hexadecimal digest of 64 bytes", line(std::string(64, 'z'), "1", "0", "a.bin"),
         ManifestEntry{std::string(64, 'z'), "a.bin", 1, 0}},
        {"size with plus", line(digest, "+42", "+7", "a.bin"), entry("a.bin", 42, 7)},
        {"negative size", line(digest, "-1", "0", "a.bin"), std::nullopt},
        {"fractional size", line(digest, "4.0", "0", "a.bin"), std::nullopt},
        {"hexadecimal size", line(digest, "0x10", "0", "a.bin"), std::nullopt},
        {"empty size (two spaces)", digest + "  0 a.bin", std::nullopt},
        {"empty extra", digest + " 1  a.bin", std::nullopt},
        {"largest size", line(digest, "18446744073709551615", "0", "a.bin"),
         entry("a.bin", 18446744073709551615ull)},
        {"size overflow", line(digest, "18446744073709551616", "0", "a.bin"), std::nullopt},
        {"extra overflow", line(digest, "1", "99999999999999999999", "a.bin"), std::nullopt},
        {"non-digit extra", line(digest, "1", "x", "a.bin"), std::nullopt},
        {"white space around numbers is trimmed", line(digest, "\t5" + nbsp, nbsp + "6\t", "a.bin"),
         entry("a.bin", 5, 6)},
        {"leading white space before the digest", "\t" + nbsp + line(digest, "1", "0", "a.bin"),
         entry("a.bin")},
        {"leading space before the path is kept", line(digest, "1", "0", " a.bin"), entry(" a.bin")},
        {"byte-order mark stays in the digest", "\xEF\xBB\xBF" + line(digest, "1", "0", "a.bin"),
         std::nullopt},
        {"three fields only", digest + " 1 0", std::nullopt},
        {"three fields and a trailing space (empty path)", digest + " 1 0 ", std::nullopt},
        {"no space at all", digest, std::nullopt},
        {"path with inner space", line(digest, "1", "0", "a/b c/d.e"), entry("a/b c/d.e")},
        {"path with further spaces and trailing space", line(digest, "1", "0", "a  b "), entry("a  b ")},
        {"path with non-ASCII letters", line(digest, "1", "0", "Daten/\xC3\xA9t\xC3\xA9.pak"),
         entry("Daten/\xC3\xA9t\xC3\xA9.pak")},
        {"absolute path", line(digest, "1", "0", "/abs"), std::nullopt},
        {"leading backslash", line(digest, "1", "0", "\\x"), std::nullopt},
        {"inner backslash", line(digest, "1", "0", "a\\b"), std::nullopt},
        {"drive colon", line(digest, "1", "0", "C:x"), std::nullopt},
        {"colon later in the path", line(digest, "1", "0", "data/x:stream"), std::nullopt},
        {"NUL in the path", line(digest, "1", "0", std::string("a\0b", 3)), std::nullopt},
        {"doubled slash", line(digest, "1", "0", "a//b"), std::nullopt},
        {"trailing slash", line(digest, "1", "0", "a/"), std::nullopt},
        {"dot component", line(digest, "1", "0", "./a"), std::nullopt},
        {"dot-dot inside", line(digest, "1", "0", "a/../b"), std::nullopt},
        {"dot-dot alone", line(digest, "1", "0", ".."), std::nullopt},
        {"dot-dot at the end", line(digest, "1", "0", "a/.."), std::nullopt},
        {"names that only start with dots", line(digest, "1", "0", "...a/.b/..c"), entry("...a/.b/..c")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = parse_manifest(c.text);
        // Fields are split at single spaces, so two spaces leave an empty size or extra and skip
        // the line, while everything after the third space, spaces included, is the path; a case
        // with no expected entry must produce an empty result.
        if (!c.expected) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0], *c.expected);
    }
}

TEST(ParseManifest, NamesWindowsReadAsAnotherFileAreRefusedThere) {
    // Windows reads a part of only dots and spaces as "." or ".." and opens
    // devices for reserved names, and it cannot name a file with < > " | ? * or
    // a control character; elsewhere these are ordinary names.
    // Windows takes the superscript digits for port numbers too, and some versions port 0.
    const char* aliases[] = {
        "a/.. ",    ".. ",     "a/. /b",   "...",       "CON",           "data/nul.txt", "Aux/x", "com1",
        "LPT9.log", "conout$", "prn .txt", "COM\u00b9", "com\u00b2.txt", "lpt\u00b3/x",  "com0",  "LPT0.dat",
        "what?.txt", "a|b/c",  "tab\tname", "<x>",      "star*"};
    const char* plain[] = {"icon.png", "con2.txt",  "lpt10",      "nulx/a",    "a b/c.d",   "data/...x",
                           "data/x.",  "data/x .y", "data/file ", "com\u00b4", "lpt\u2074", "com\u00b9x"};
    // Each alias is refused only in a Windows build and accepted elsewhere, so one test states
    // both halves of the rule.
    for (const char* path : aliases) {
        SCOPED_TRACE(path);
#ifdef _WIN32
        EXPECT_FALSE(core::is_safe_manifest_path(path));
#else
        EXPECT_TRUE(core::is_safe_manifest_path(path));
#endif
    }
    // The near misses pass on every build, among them two-digit ports, device stems with letters
    // added, and names ending in a period or a space.
    for (const char* path : plain) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(core::is_safe_manifest_path(path));
    }
}

// A single path part is checked: device names match in any case, with or without an extension or
// trailing spaces, and so does a part of only dots and spaces; longer stems, two-digit ports, a
// device name used as an extension and other characters after the stem do not match.
TEST(IsWindowsAlias, DevicesInEverySpellingWindowsAccepts) {
    // Checked on every system, so the Windows rule is tested where most tests run.
    for (std::string_view part : {"CON", "con.txt", "NUL ", "com1", "COM\u00b9", "com\u00b2.log", "LPT\u00b3",
                                  "com0", "lpt0.x", "conin$", ". .", "prn .txt"}) {
        EXPECT_TRUE(core::is_windows_alias(part)) << part;
    }
    for (std::string_view part :
         {"console", "com", "com10", "lpt\u00b4", "com\u2070", "com1x", "x.con", "nul-a"}) {
        EXPECT_FALSE(core::is_windows_alias(part)) << part;
    }
}

// Reserved characters, control characters including tab, BEL and DEL, and a device alias each make
// a part unusable; spaces, parentheses, plus, equals, hash, non-ASCII letters and a device name as
// an extension are fine.
TEST(IsUnusableOnWindows, ReservedAndControlCharactersAndAliases) {
    for (std::string_view part : {"a<b", "a>b", "say \"hi\"", "a|b", "what?", "*.pak", "tab\there", "bell\x07",
                                  "del\x7F", "nul.txt"}) {
        EXPECT_TRUE(core::is_unusable_on_windows(part)) << part;
    }
    for (std::string_view part : {"a b.c", "ünïcödé.pak", "data (1).bin", "a+b=c", "#1", "x.con"}) {
        EXPECT_FALSE(core::is_unusable_on_windows(part)) << part;
    }
}

// Worked input: blank lines, a CR-only line and a garbage line are skipped, the remaining three
// keep their order, b.bin appears twice as listed, and the last line, without a line feed, still
// counts.
TEST(ParseManifest, KeepsLineOrderDuplicatesAndAFinalLineWithoutLineFeed) {
    std::string text = line(digest, "1", "0", "b.bin") + "\n\n\r\n" + "garbage\n" +
                       line(digest, "2", "0", "a.bin") + "\r\n" + line(digest, "3", "0", "b.bin");
    auto entries = parse_manifest(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], entry("b.bin", 1));
    EXPECT_EQ(entries[1], entry("a.bin", 2));
    EXPECT_EQ(entries[2], entry("b.bin", 3));
    EXPECT_TRUE(parse_manifest("").empty());
    EXPECT_TRUE(parse_manifest("\n\r\n").empty());
}

namespace {

class FetchManifest : public ::testing::Test {
  protected:
    // Every reply is served as application/gzip on the one manifest route; loops below call this
    // again per case and expect each case's own body back.
    void serve(Reply reply) {
        reply.content_type = "application/gzip";
        server.on("GET", "/api/v1/manifest.gz", std::move(reply));
    }
    // A fresh client per call, on the server's base URL with a trailing slash, with default
    // timeouts unless a test passes its own.
    core::Result<std::vector<ManifestEntry>> fetch(core::HttpTimeouts timeouts = {}) {
        auto client = core::ApiClient::create(server.base_url() + "/", timeouts);
        return core::fetch_manifest(client);
    }

    TestServer server;
};

}  // namespace

TEST_F(FetchManifest, GunzipsAndParsesTheBody) {
    std::string text =
        line(upper_digest, "10", "0", "data/a b.pak") + "\r\n/abs 1 0 x\n" + line(digest, "3", "1", "c");
    serve({.body = gzip(text)});
    auto entries = fetch();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0], entry("data/a b.pak", 10));
    EXPECT_EQ((*entries)[1], entry("c", 3, 1));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v1/manifest.gz");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
}

TEST_F(FetchManifest, GzipOfNothingIsAnEmptyList) {
    // The gzip of empty text is a non-empty body that decodes to nothing; an empty body itself is
    // an error, as a case further down shows.
    serve({.body = gzip("")});
    auto entries = fetch();
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_TRUE(entries->empty());
}

TEST_F(FetchManifest, ConcatenatedGzipMembersAreOneText) {
    std::string first = line(digest, "1", "0", "a");
    // The first line is cut after 20 bytes, inside its digest, across two gzip members; the
    // members must be joined before lines are split for a whole entry to come out.
    serve({.body = gzip(first.substr(0, 20)) + gzip(first.substr(20) + "\n" + line(digest, "2", "0", "b"))});
    auto entries = fetch();
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[1], entry("b", 2));
}

TEST_F(FetchManifest, LargeManifestArrivingSlowerThanTheOverallTimeoutStillArrives) {
    // Streamed bodies are bounded by stalls only: 600 ms of steady trickle must
    // not be cut off by a 300 ms overall limit.
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += line(digest, std::to_string(i), "0", "data/file" + std::to_string(i)) + "\n";
    std::string body = gzip(text);
    // A piece of a sixth of the body plus one byte splits it into six pieces with a 120 ms pause
    // each, far past the 300 ms total while no single gap nears the 5 s stall limit.
    serve({.body = body, .chunk = body.size() / 6 + 1, .chunk_pause = std::chrono::milliseconds(120)});
    auto entries = fetch({.total = std::chrono::milliseconds(300), .stall = std::chrono::seconds(5)});
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(entries->size(), 2000u);
}

TEST_F(FetchManifest, BadGzipIsAnIoError) {
    std::string good = gzip(std::string(5000, 'x') + "\n" + line(digest, "1", "0", "a"));
    std::string corrupt = good;
    // Two middle bytes are flipped; that case checks only the error kind, not its text.
    corrupt[corrupt.size() / 2] ^= 0x55;
    corrupt[corrupt.size() / 2 + 1] ^= 0x55;
    std::string check_mismatch = good;
    check_mismatch[check_mismatch.size() - 6] ^= 0x01;  // inside the CRC-32 of the trailer
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> text;  // the expected io error text, when fixed
    } cases[] = {
        {"not gzip at all", line(digest, "1", "0", "a"), "incorrect header check"},
        {"empty body", "", "unexpected end of file"},
        {"corrupt deflate data", corrupt, std::nullopt},
        {"truncated stream", good.substr(0, good.size() - 4), "unexpected end of file"},
        {"truncated in the middle", good.substr(0, good.size() / 2), "unexpected end of file"},
        {"check mismatch", check_mismatch, "incorrect data check"},
        {"garbage after the stream", good + "garbage", "incorrect header check"},
    };
    // Trailing garbage after a complete stream is taken as the start of another gzip member, hence
    // the header-check error, while truncation at either point gives an unexpected end of file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({.body = c.body});
        auto entries = fetch();
        ASSERT_FALSE(entries);
        // Every bad body must be an Io error; the exact zlib text is compared only where the case
        // fixes one.
        ASSERT_TRUE(entries.error().is<core::LauncherError::Io>()) << entries.error().display();
        if (c.text) {
            EXPECT_EQ(entries.error().display(), "io error: " + *c.text);
        }
    }
}

TEST_F(FetchManifest, InvalidUtf8IsAnIoError) {
    // The gzip is sound but the text inside is not valid UTF-8, which fails the whole fetch rather
    // than skipping the line.
    serve({.body = gzip(line(digest, "1", "0", "caf\xE9"))});
    auto entries = fetch();
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().display(), "io error: stream did not contain valid UTF-8");
}

TEST_F(FetchManifest, ErrorStatusIsAServerErrorWithItsOwnMessage) {
    for (int status : {404, 500, 302}) {
        SCOPED_TRACE(status);
        // The JSON error body is ignored: 404, 500 and a 302 that is not followed all give the
        // same fixed message with their status.
        serve({.status = status, .body = "{\"error\":\"not this text\"}"});
        auto entries = fetch();
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().display(),
                  "server error (" + std::to_string(status) + "): failed to download manifest.gz");
    }
}

TEST_F(FetchManifest, TransportFailuresAreNetworkErrorsAndABrokenBodyIsAnIoError) {
    // Port 1 on the loopback address refuses the connection, which must be a Network error.
    auto refused = core::ApiClient::create("http://127.0.0.1:1");
    auto r = core::fetch_manifest(refused);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<core::LauncherError::Network>()) << r.error().display();

    std::string body = gzip(std::string(200000, 'x'));
    // Closing the connection halfway through a body that came with a good status is an Io error
    // instead.
    serve({.body = body, .drop_after = body.size() / 2});
    auto dropped = fetch();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().is<core::LauncherError::Io>()) << dropped.error().display();
}

TEST_F(FetchManifest, ABodyCutOffBeforeItsFirstByteKeepsTheKindOfItsStatus) {
    // Headers complete, then the connection closes with the whole body owed.
    struct Case {
        int status;
        std::string display;  // empty: an io error
    } cases[] = {
        {404, "server error (404): failed to download manifest.gz"},
        {503, "server error (503): failed to download manifest.gz"},
        {200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // drop_after 0 closes right after the headers: an error status still decides the result
        // with the body missing, while a 200 with no body is an Io error.
        serve({.status = c.status, .body = gzip(std::string(5000, 'x')), .drop_after = 0});
        auto entries = fetch();
        ASSERT_FALSE(entries);
        if (c.display.empty()) {
            EXPECT_TRUE(entries.error().is<core::LauncherError::Io>()) << entries.error().display();
        } else {
            EXPECT_EQ(entries.error().display(), c.display);
        }
    }
}

// The bytes in hand are decoded as a download is: members are joined, here again splitting a line
// after 20 bytes, and the same error texts come back.
TEST(ReadManifestGz, ReadsAWholeFileAsADownloadIsRead) {
    const std::string first = line(digest, "1", "0", "a") + "\n";
    auto entries = core::read_manifest_gz(gzip(first.substr(0, 20)) +
                                          gzip(first.substr(20) + line(digest, "2", "0", "b")));
    ASSERT_TRUE(entries) << entries.error().display();
    EXPECT_EQ(*entries, (std::vector<ManifestEntry>{entry("a", 1), entry("b", 2)}));

    const std::string good = gzip(line(digest, "1", "0", "a"));
    const struct {
        const char* name;
        std::string body;
        std::string error;
    } failures[] = {
        {"empty", "", "io error: unexpected end of file"},
        {"truncated", good.substr(0, good.size() - 1), "io error: unexpected end of file"},
        {"garbage after the stream", good + "garbage", "io error: incorrect header check"},
        {"invalid UTF-8", gzip(line(digest, "1", "0", "caf\xE9")),
         "io error: stream did not contain valid UTF-8"},
    };
    // Cutting only the last byte of the trailer is enough for an unexpected end of file.
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        auto result = core::read_manifest_gz(c.body);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.error);
    }
}
