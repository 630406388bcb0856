/*
 * Tests how the patches settings turn into INI text and back, and how they are read from and
 * written to patches.ini in a game folder. render_display_tweaks writes CRLF lines,
 * parse_display_tweaks reads text leniently, and read_display_tweaks and write_display_tweaks move
 * that text through the file. default_file fixes the exact text of default tweaks, and the later
 * tests build on it.
 */
#include "core/settings/patches.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using core::DisplayTweaks;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// The thirteen CRLF lines a default DisplayTweaks renders to: the header, then every known key in
// this fixed order; other_entries come after them.
const std::string default_file =
    "[patches]\r\nprozent_eine_stelle=1\r\nprozent_liste_eine_stelle=1\r\nrunen_zeile_leer=1\r\ntalentbaum="
    "0\r\n"
    "dezimal_spur=0\r\nauswahl_start=1\r\nkostuem_umhang=0\r\nspielzeit=1\r\nkostuem_schleier=1\r\n"
    "kostuem_ohne_umhang=1\r\nkarte_ausgaenge=1\r\nboni=1\r\n";

// Starts from defaults and applies change, so each expected value lists only how it differs from a
// default DisplayTweaks.
DisplayTweaks with(std::function<void(DisplayTweaks&)> change) {
    DisplayTweaks t;
    change(t);
    return t;
}

}  // namespace

TEST(DisplayTweaks, DefaultsRenderAsThirteenCrlfLines) {
    EXPECT_EQ(core::render_display_tweaks({}), default_file);
}

TEST(DisplayTweaks, ReadingIsTolerant) {
    struct Case {
        const char* name;
        std::string text;
        DisplayTweaks expected;
    };
    // Each text is parsed and compared whole. Unknown keys such as Boni land in other_entries
    // verbatim, and known keys set fields. In "true spellings", spielzeit and boni are already
    // true by default, so only talent_tree and decimal_track differ.
    const Case cases[] = {
        {"keys are case-sensitive", "[patches]\nBoni=1\nboni=0\n", with([](auto& t) {
             t.item_bonuses = false;
             t.other_entries["Boni"] = "1";
         })},
        {"other section ignored", "[display]\nboni=0\nfoo=1\n", {}},
        {"no header reads as patches", "boni=0\ntalentbaum=yes\n", with([](auto& t) {
             t.item_bonuses = false;
             t.talent_tree = true;
         })},
        {"true spellings", "spielzeit = TRUE \nboni= On\ntalentbaum=  yes  \ndezimal_spur=1\n",
         with([](auto& t) { t.talent_tree = t.decimal_track = true; })},
        {"everything else is false", "spielzeit=2\nboni=\nkarte_ausgaenge=no\nauswahl_start=0\n",
         with([](auto& t) { t.playtime = t.item_bonuses = t.map_exits = t.selection_start = false; })},
        {"value keeps later equals signs", "foo = bar = baz\n",
         with([](auto& t) { t.other_entries["foo"] = "bar = baz"; })},
        {"comments, blanks and lines without equals skipped", "# c\n; c\n\n   \njunk\nboni=0\n",
         with([](auto& t) { t.item_bonuses = false; })},
        {"header name trimmed and case-insensitive", "[other]\n[ Patches ]\nboni=0\n",
         with([](auto& t) { t.item_bonuses = false; })},
        {"later line wins", "boni=0\nboni=1\nfoo=a\nfoo=b\n",
         with([](auto& t) { t.other_entries["foo"] = "b"; })},
        {"CRLF and LF read the same", "[patches]\r\nboni=0\r\ntalentbaum=1\n", with([](auto& t) {
             t.item_bonuses = false;
             t.talent_tree = true;
         })},
        {"bare CR is not a line end", "boni=0\rtalentbaum=1\n", with([](auto& t) { t.item_bonuses = false; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::parse_display_tweaks(c.text), c.expected);
    }
}

// Boni sorts before alpha because uppercase bytes order before lowercase; "alpha = x y " is
// trimmed to "x y".
TEST(DisplayTweaks, OtherEntriesFollowInKeyOrderAndRoundTrip) {
    auto t = core::parse_display_tweaks("zeta=1\nalpha = x y \nBoni=1\n");
    auto text = core::render_display_tweaks(t);
    EXPECT_EQ(text, default_file + "Boni=1\r\nalpha=x y\r\nzeta=1\r\n");
    // Parsing rendered text and rendering it again must give the same bytes.
    EXPECT_EQ(core::render_display_tweaks(core::parse_display_tweaks(text)), text);
}

TEST(DisplayTweaks, FileReadAndWrite) {
    TempDir dir;
    auto game = dir / "new" / "game folder";
    // Missing file, invalid UTF-8 or a folder in its place: defaults.
    EXPECT_EQ(core::read_display_tweaks(game), DisplayTweaks{});
    // The 0xFF byte makes the file invalid UTF-8, so even the readable boni=0 is dropped and
    // defaults come back.
    write_file(dir / "bad" / "patches.ini", "boni=0\n\xFF\n");
    EXPECT_EQ(core::read_display_tweaks(dir / "bad"), DisplayTweaks{});
    // patches.ini exists but is a directory, which must also read as defaults.
    std::filesystem::create_directories(dir / "folder" / "patches.ini" / "inside");
    EXPECT_EQ(core::read_display_tweaks(dir / "folder"), DisplayTweaks{});

    // Writing creates the folder.
    auto tweaks = with([](auto& t) { t.playtime = false; });
    // "new/game folder" does not exist yet, so writing must create it.
    ASSERT_TRUE(core::write_display_tweaks(game, tweaks));
    EXPECT_EQ(read_file(game / "patches.ini"), core::render_display_tweaks(tweaks));
    EXPECT_EQ(core::read_display_tweaks(game), tweaks);
    // After a successful write, no patches.ini.tmp may remain beside the file.
    EXPECT_FALSE(std::filesystem::exists(game / "patches.ini.tmp"));

    // A game folder that is a file cannot be written into.
    write_file(dir / "file", "x");
    // The game folder path is a regular file, so no folder can be made there and the write fails
    // with an Io error.
    auto r = core::write_display_tweaks(dir / "file", tweaks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<core::LauncherError::Io>());
}
