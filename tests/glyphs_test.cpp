// Which characters draw nothing, which the bundled fonts hold and which the
// window gathers for a system font.
#include <gtest/gtest.h>

#include "ui/glyphs.hpp"

using namespace ui::glyphs;

TEST(Glyphs, ClassifiesCharacters) {
    struct Case {
        char32_t c;
        bool format, bundled, fallback;
    } cases[] = {
        {U'a', false, true, false},    {U'Ж', false, true, false},   {U'—', false, true, false},
        {U'€', false, true, false},    {0xFFFD, false, true, false}, {U'张', false, false, true},
        {U'あ', false, false, true},   {U'한', false, false, true},  {U'ع', false, false, true},
        {U'א', false, false, true},    {U'❤', false, false, true},   {U'☀', false, false, true},
        {0x200D, true, true, false},   {0x200E, true, true, false},  {0x202E, true, true, false},
        {0x2066, true, true, false},   {0x061C, true, false, false}, {0x180E, true, false, false},
        {0xFE0F, true, false, false},  {0xFE00, true, false, false}, {0xFEFF, true, false, false},
        {U'\n', false, false, false},  {0x85, false, true, false},   {0x1F600, false, false, false},
        {0xD800, false, false, false}, {0xFE10, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.c));
        EXPECT_EQ(is_format_character(c.c), c.format);
        EXPECT_EQ(in_bundled_fonts(c.c), c.bundled);
        EXPECT_EQ(needs_fallback(c.c), c.fallback);
    }
}

TEST(Glyphs, DecodesUtf8AndReplacesWhatIsInvalid) {
    struct Case {
        std::string_view text;
        std::vector<char32_t> expected;
    } cases[] = {
        {"", {}},
        {"C:\\Users\\张伟", {'C', ':', '\\', 'U', 's', 'e', 'r', 's', '\\', U'张', U'伟'}},
        {"\xF0\x9F\x98\x80!", {0x1F600, '!'}},
        {"a\xC0\xAF"
         "b",
         {'a', 0xFFFD, 0xFFFD, 'b'}},                            // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},              // a surrogate
        {"\xE4\xBD", {0xFFFD, 0xFFFD}},                          // cut short
        {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // past U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.text), c.expected) << c.text;
}

TEST(Glyphs, GathersOnlyWhatNeedsASystemFontUpToTheLimit) {
    Gatherer gatherer(4);
    EXPECT_FALSE(gatherer.add("Plain ASCII news"));
    EXPECT_FALSE(gatherer.add("Русский • Français \u200D\u200E\xF0\x9F\x98\x80"));
    EXPECT_TRUE(gatherer.characters().empty());

    EXPECT_TRUE(gatherer.add("C:\\Users\\张伟\\Spiele"));
    EXPECT_FALSE(gatherer.add("张伟 again")) << "nothing new";
    EXPECT_TRUE(gatherer.add("שלום"));
    EXPECT_EQ(gatherer.characters(), (std::set<char32_t>{U'伟', U'张', U'ש', U'ל'}));
    EXPECT_EQ(gatherer.refused(), 2u) << "ו and ם are past the limit";
    EXPECT_FALSE(gatherer.add("ום"));
    EXPECT_EQ(gatherer.refused(), 2u);
}

// A variation selector or byte order mark asks for a bake that gives the fonts
// its empty glyph (the glyph tables end before it otherwise); no system font
// is looked up for it.
TEST(Glyphs, FormatCharactersPastTheTablesAskForABakeOfTheirOwn) {
    for (char32_t c : {U'\uFE00', U'\uFE0F', U'\uFEFF'}) {
        EXPECT_TRUE(ui::glyphs::needs_bake(c)) << std::hex << static_cast<unsigned>(c);
        EXPECT_FALSE(ui::glyphs::needs_fallback(c));
    }
    for (char32_t c : {U'\u200D', U'\u202E', U'a', U'\u00E9'})
        EXPECT_FALSE(ui::glyphs::needs_bake(c)) << std::hex << static_cast<unsigned>(c);
    Gatherer gatherer;
    EXPECT_TRUE(gatherer.add("I \u2764\uFE0F it"));
    EXPECT_EQ(gatherer.characters(), (std::set<char32_t>{U'\u2764', U'\uFE0F'}));
}
