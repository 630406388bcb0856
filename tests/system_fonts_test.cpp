// Finding system fonts for characters the bundled fonts lack: the Windows
// folder's files per script (checked against a folder the test prepares, on
// both systems), fontconfig's answers on Linux, and the fonts found baked.
#include <gtest/gtest.h>

#include <fstream>

#include <imgui.h>

#include "core/base/text.hpp"
#include "support/temp_dir.hpp"
#include "ui/system_fonts.hpp"
#include "ui/theme/theme.hpp"

namespace fs = std::filesystem;
using namespace ui::fonts;
using testsupport::TempDir;

namespace {

// Whether the face's glyph for `c` is baked: the rasteriser's own verdict.
bool face_draws(const FontFace& face, char32_t c) {
    ImFontAtlas atlas;
    ImFontConfig config;
    config.FontNo = face.index;
    const ImWchar ranges[] = {static_cast<ImWchar>(c), static_cast<ImWchar>(c), 0};
    ImFont* font = atlas.AddFontFromFileTTF(core::path_to_text(face.file).c_str(), 16, &config, ranges);
    if (!font || !atlas.Build())
        return false;
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    return glyph && glyph->Visible;
}

void touch(const fs::path& file) {
    std::ofstream(file) << "font";
}

}  // namespace

TEST(SystemFonts, SortsCharactersByScript) {
    struct Case {
        char32_t c;
        Script script;
    } cases[] = {
        {U'张', Script::Han},   {U'。', Script::Han},     {U'Ａ', Script::Han},    {U'あ', Script::Kana},
        {U'カ', Script::Kana},  {U'ｶ', Script::Kana},     {U'한', Script::Hangul}, {U'ㄱ', Script::Hangul},
        {U'ع', Script::Arabic}, {0xFEFB, Script::Arabic}, {U'א', Script::Hebrew},  {0xFB2A, Script::Hebrew},
        {U'❤', Script::Symbol}, {U'☀', Script::Symbol},   {U'→', Script::Symbol},  {U'ก', Script::Other},
        {U'ა', Script::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(script_of(c.c), c.script) << "U+" << std::hex << static_cast<unsigned>(c.c);
}

// The lookup Windows uses, against folders holding some of its files.
TEST(SystemFonts, WindowsFolderGivesEachScriptItsFirstFilesThere) {
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::vector<char32_t> characters;
        std::vector<std::pair<const char*, std::vector<char32_t>>> expected;
        std::vector<char32_t> missing;
    } cases[] = {
        {"Chinese from YaHei, then SimSun",
         {"msyh.ttc", "simsun.ttc", "meiryo.ttc", "arial.ttf"},
         {U'伟', U'张'},
         {{"msyh.ttc", {U'伟', U'张'}}, {"simsun.ttc", {U'伟', U'张'}}},
         {}},
        {"Japanese prefers Meiryo, Korean Malgun Gothic",
         {"msyh.ttc", "meiryo.ttc", "malgun.ttf"},
         {U'あ', U'한'},
         {{"meiryo.ttc", {U'あ'}}, {"msyh.ttc", {U'あ'}}, {"malgun.ttf", {U'한'}}},
         {}},
        {"Arabic and Hebrew share Segoe UI and Tahoma",
         {"segoeui.ttf", "tahoma.ttf", "arial.ttf"},
         {U'ع', U'א'},
         {{"segoeui.ttf", {U'א', U'ع'}}, {"tahoma.ttf", {U'א', U'ع'}}},
         {}},
        {"symbols from Segoe UI Symbol, never a colour emoji font",
         {"seguiemj.ttf", "seguisym.ttf"},
         {U'❤', U'☀'},
         {{"seguisym.ttf", {U'☀', U'❤'}}},
         {}},
        {"a folder without CJK fonts",
         {"arial.ttf", "tahoma.ttf"},
         {U'张', U'ع'},
         {{"tahoma.ttf", {U'ع'}}, {"arial.ttf", {U'ع'}}},
         {U'张'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        for (const char* file : c.files)
            touch(folder / file);
        auto plan = plan_from_folder(c.characters, folder.path());
        std::vector<FallbackFont> expected;
        for (const auto& [file, characters] : c.expected)
            expected.push_back({{folder / file, 0}, characters});
        EXPECT_EQ(plan.fonts, expected);
        EXPECT_EQ(plan.missing, c.missing);
    }
    TempDir empty;
    EXPECT_TRUE(plan_from_folder({}, empty.path()).empty());
}

#ifndef _WIN32
// fontconfig finds a face that really draws each character (setup.sh installs
// DejaVu Sans and WenQuanYi Micro Hei); characters from one face share it.
TEST(SystemFonts, FontconfigFindsAFaceThatDrawsEachCharacter) {
    const std::vector<char32_t> characters = {U'ש', U'א', U'ع', U'ب', U'☀', U'❤', U'あ', U'张', U'伟', U'한'};
    auto plan = plan_from_fontconfig(characters);
    EXPECT_TRUE(plan.missing.empty()) << plan.missing.size() << " characters without a font";
    std::size_t covered = 0;
    for (const auto& font : plan.fonts) {
        SCOPED_TRACE(core::path_to_text(font.face.file));
        EXPECT_TRUE(std::is_sorted(font.characters.begin(), font.characters.end()));
        for (char32_t c : font.characters)
            EXPECT_TRUE(face_draws(font.face, c)) << "U+" << std::hex << static_cast<unsigned>(c);
        covered += font.characters.size();
    }
    EXPECT_EQ(covered, characters.size());
    EXPECT_LE(plan.fonts.size(), 3u)
        << "Hebrew, Arabic and symbols share one face, Chinese, kana and Hangul another";
    EXPECT_TRUE(plan_from_fontconfig({}).empty());
    EXPECT_EQ(plan_from_fontconfig({0xE000}).missing, std::vector<char32_t>{0xE000})
        << "private use: no face";
}
#endif

// The system's own lookup, whatever it finds here, gives faces the baked
// fonts take their glyphs from; under Wine the folder is the prefix's.
TEST(SystemFonts, BakedFontsTakeGlyphsFromThePlannedFaces) {
    const std::vector<char32_t> characters = {U'ע', U'ع', U'☀', U'张'};
    auto plan = system_fallback_plan(characters);
    std::cout << "system fonts for Hebrew, Arabic, a symbol and Chinese:";
    for (const auto& font : plan.fonts)
        std::cout << " " << core::path_to_text(font.face.file) << " (" << font.characters.size() << ")";
    std::cout << "; none for " << plan.missing.size() << "\n";
    if (plan.empty())
        GTEST_SKIP() << "no system font holds these characters here";
    ImFontAtlas atlas;
    auto fonts = ui::theme::Fonts::install(atlas, 1.0f, plan);
    EXPECT_EQ(fonts.fallback_faces(), static_cast<int>(plan.fonts.size()));
    for (const auto& font : plan.fonts)
        for (char32_t c : font.characters) {
            if (!face_draws(font.face, c))
                continue;  // Windows' list may name a face without this one
            for (float size : ui::theme::regular_sizes) {
                const ImFontGlyph* glyph = fonts.regular(size)->FindGlyphNoFallback(static_cast<ImWchar>(c));
                EXPECT_TRUE(glyph && glyph->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
            }
        }
}

#ifdef _WIN32
// Wine's prefix has a Fonts folder without Windows' fonts (no YaHei, no Segoe
// UI). scripts/test-windows.sh names a folder of Linux fonts
// (QV_TEST_FONT_DIR); this test places two of them there under Windows' names,
// so the real lookup in %WINDIR%\Fonts and the bake from it run, then removes them.
TEST(SystemFonts, TheWindowsFontsFolderServesTheFallback) {
    const fs::path folder = windows_fonts_folder();
    std::cout << "fonts folder " << core::path_to_text(folder) << " holds:";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        std::cout << " " << core::path_to_text(entry.path().filename());
    std::cout << "\n";
    const char* source = std::getenv("QV_TEST_FONT_DIR");
    if (!source)
        GTEST_SKIP() << "QV_TEST_FONT_DIR names no folder of fonts to place";
    struct Placed {
        fs::path from, to;
    } placed[] = {{fs::path(source) / "wqy" / "wqy-microhei.ttc", folder / "msyh.ttc"},
                  {fs::path(source) / "dejavu" / "DejaVuSans.ttf", folder / "segoeui.ttf"}};
    for (const auto& p : placed) {
        ASSERT_FALSE(fs::exists(p.to)) << "a real " << core::path_to_text(p.to) << " is not replaced";
        ASSERT_TRUE(fs::copy_file(p.from, p.to, ec)) << ec.message();
    }
    auto plan = system_fallback_plan({U'ע', U'ع', U'张', U'한'});
    ImFontAtlas atlas;
    auto fonts = ui::theme::Fonts::install(atlas, 1.0f, plan);
    for (const auto& p : placed)
        fs::remove(p.to, ec);
    for (char32_t c : {U'ע', U'ع', U'张'}) {
        const ImFontGlyph* glyph = fonts.regular(12)->FindGlyphNoFallback(static_cast<ImWchar>(c));
        EXPECT_TRUE(glyph && glyph->Visible) << "U+" << std::hex << static_cast<unsigned>(c);
    }
    ASSERT_EQ(plan.fonts.size(), 2u);
    EXPECT_EQ(plan.fonts[0].face.file, folder / "msyh.ttc");
    EXPECT_EQ(plan.fonts[0].characters, std::vector<char32_t>{U'张'});
    EXPECT_EQ(plan.fonts[1].face.file, folder / "segoeui.ttf");
    EXPECT_EQ(plan.fonts[1].characters, (std::vector<char32_t>{U'ע', U'ع'}));
    EXPECT_EQ(plan.missing, std::vector<char32_t>{U'한'}) << "no Malgun Gothic placed";
}
#endif
