/*
 * Checks core::to_upper_full against a table of UTF-8 inputs: plain ASCII, text that must stay
 * unchanged, one-to-many special mappings, letters beyond three bytes, and malformed sequences.
 * Each expected value is the whole converted string, so a mapping that disturbs its neighbours
 * fails too.
 */
#include "core/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

// Texts are spelled as UTF-8 bytes so the file compiles the same with any source charset.
TEST(UnicodeCase, ToUpperFullAppliesTheDefaultFullMapping) {
    struct Case {
        const char* name;
        // The fields are std::string so that EXPECT_EQ compares the bytes rather than pointers.
        std::string in, out;
    };
    const Case cases[] = {
        {"ascii", "News & updates", "NEWS & UPDATES"},
        {"empty", "", ""},
        {"digits and punctuation unchanged", "0-9 .,;:!?()[]{} \xC2\xAB\xC2\xBB \xE2\x80\x94",
         "0-9 .,;:!?()[]{} \xC2\xAB\xC2\xBB \xE2\x80\x94"},
        {"already upper unchanged", "STRASSE \xC3\x84\xC3\x96\xC3\x9C \xD0\x9D\xD0\x9E\xD0\x92",
         "STRASSE \xC3\x84\xC3\x96\xC3\x9C \xD0\x9D\xD0\x9E\xD0\x92"},
        {"unmapped letters unchanged (CJK, U+10FFFF)", "\xE4\xB8\xAD\xF4\x8F\xBF\xBF",
         "\xE4\xB8\xAD\xF4\x8F\xBF\xBF"},
        {"sharp s becomes SS: strasse",
         "stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"umlauts: aerger oel ueber",
         "\xC3\xA4rger \xC3\xB6l \xC3\xBC"
         "ber",
         "\xC3\x84RGER \xC3\x96L \xC3\x9C"
         "BER"},
        {"y with diaeresis leaves Latin-1", "\xC3\xBF", "\xC5\xB8"},
        {"micro sign becomes Greek capital mu", "\xC2\xB5", "\xCE\x9C"},
        {"Cyrillic novosti", "\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8",
         "\xD0\x9D\xD0\x9E\xD0\x92\xD0\x9E\xD0\xA1\xD0\xA2\xD0\x98"},
        {"Greek logos with tonos and final sigma", "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
         "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3"},
        {"iota with dialytika and tonos becomes three code points", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},
        {"alpha with ypogegrammeni: special mapping overrides the simple one", "\xE1\xBE\xB3",
         "\xCE\x91\xCE\x99"},
        {"fi ligature", "\xEF\xAC\x81", "FI"},
        {"ffi ligature", "\xEF\xAC\x83", "FFI"},
        {"last multi-code-point entry: Armenian men xeh", "\xEF\xAC\x97", "\xD5\x84\xD4\xBD"},
        {"dz digraph and its titlecase form", "\xC7\x86\xC7\x85", "\xC7\x84\xC7\x84"},
        {"n preceded by apostrophe", "\xC5\x89", "\xCA\xBCN"},
        {"dotted capital I stays (no language rules)", "i\xC4\xB0", "I\xC4\xB0"},
        {"Deseret four-byte letter", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
        {"last simple entry: Adlam sha", "\xF0\x9E\xA5\x83", "\xF0\x9E\xA4\xA1"},
        {"invalid bytes become U+FFFD, neighbours still mapped",
         "a\xFF"
         "b",
         "A\xEF\xBF\xBD"
         "B"},
        {"truncated sequence is one U+FFFD",
         "\xE2\x80"
         "x",
         "\xEF\xBF\xBDX"},
        {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80",
         "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The malformed cases fix the replacement rule. A well-begun but truncated sequence becomes a
    // single U+FFFD, and the next byte is still read as its own character. The overlong and
    // surrogate forms, two and three bytes long, give five replacements, one per byte.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::to_upper_full(c.in), c.out);
    }
}
