#include "core/base/text.hpp"

#include <gtest/gtest.h>

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ascii blanks", "  a b \t\r\n", "a b"},
        {"no-break space and ideographic space", "\xC2\xA0x\xE3\x80\x80", "x"},
        {"line separator", "\xE2\x80\xA8y\xE2\x80\xA9", "y"},
        {"zero width space is not white space", "\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},
        {"byte order mark is not white space",
         "\xEF\xBB\xBF"
         "a",
         "\xEF\xBB\xBF"
         "a"},
        {"invalid byte stops the trim", " \xFF ", "\xFF"},
        {"only white space", " \t ", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::trim(c.in), c.out);
    }
}

TEST(Text, CollapseWhiteSpaceMakesOneLine) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"an HTML error page", "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n\t<body>\n</body>",
         "<html> <head><title>502 Bad Gateway</title></head> <body> </body>"},
        {"runs of blanks and both ends", "  a  \t b\n\n", "a b"},
        {"Unicode line and no-break spaces",
         "a\xE2\x80\xA8\xC2\xA0"
         "b",
         "a b"},
        {"invalid bytes kept as they came", "a\xFF\n\xC3", "a\xFF \xC3"},
        {"only white space", "\r\n ", ""},
        {"nothing to do", "one line", "one line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::collapse_white_space(c.in), c.out);
    }
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
    struct Case {
        const char* name;
        std::string in;
        bool valid;
        std::string lossy;
    };
    const Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"two and three byte", "\xC3\xA9\xE2\x80\x94", true, "\xC3\xA9\xE2\x80\x94"},
        {"four byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"lone continuation",
         "a\x80"
         "b",
         false,
         "a\xEF\xBF\xBD"
         "b"},
        {"overlong slash", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"truncated sequence is one replacement", "\xE2\x80", false, "\xEF\xBF\xBD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::is_valid_utf8(c.in), c.valid);
        EXPECT_EQ(core::decode_utf8_lossy(c.in), c.lossy);
    }
}

TEST(Text, FirstScalarsCountsCharactersNotBytes) {
    EXPECT_EQ(core::first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(core::first_scalars("ab", 5), "ab");
    EXPECT_EQ(core::first_scalars("", 3), "");
}

TEST(Text, ParseU64) {
    struct Case {
        const char* in;
        std::optional<std::uint64_t> out;
    };
    const Case cases[] = {
        {"0", 0},
        {"+42", 42},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"4.0", std::nullopt},
        {"0x10", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(core::parse_u64(c.in), c.out);
    }
}

// Catches a proxy password left in a log line, or a line that loses what is
// not a password.
TEST(Text, HideUrlPasswordsKeepsEverythingButThePassword) {
    const std::pair<std::string, std::string> cases[] = {
        {"Uses proxy env variable http_proxy == 'http://bob:s3cret@127.0.0.1:3128'",
         "Uses proxy env variable http_proxy == 'http://bob:[hidden]@127.0.0.1:3128'"},
        {"http://bob:pa/ss@w0rd@proxy:8080/path", "http://bob:[hidden]@proxy:8080/path"},
        {"a=https://u:p@h b=socks5://x:y@z", "a=https://u:[hidden]@h b=socks5://x:[hidden]@z"},
        {"http://bob@proxy:8080", "http://bob@proxy:8080"},
        {"http://127.0.0.1:8080/files/a@b", "http://127.0.0.1:[hidden]@b"},
        {"no address here", "no address here"},
        {"://:@", "://:[hidden]@"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(core::hide_url_passwords(in), out) << in;
}

TEST(Text, EscapeControlCharactersMakesOneLine) {
    EXPECT_EQ(core::escape_control_characters("a\r\nb\tc\x1b[0m\x7f\x01 é"),
              "a\\r\\nb\tc\\x1b[0m\\x7f\\x01 é");
    EXPECT_EQ(core::escape_control_characters(""), "");
}
