#pragma once

// Where the system's fonts are found for characters the bundled fonts lack:
// on Windows the fonts every installation has in %WINDIR%\Fonts, elsewhere
// through fontconfig. Plain functions; the theme loads the files only while
// it bakes.
#include <filesystem>
#include <string_view>
#include <vector>

namespace ui::fonts {

// One face of a font file (a collection such as .ttc holds several).
struct FontFace {
    std::filesystem::path file;
    int index = 0;
    bool operator==(const FontFace&) const = default;
};

// The characters to merge from one face, in ascending order.
struct FallbackFont {
    FontFace face;
    std::vector<char32_t> characters;
    bool operator==(const FallbackFont&) const = default;
};

// Faces in order of preference: where two faces hold a character the first
// one's glyph is used. `missing` lists characters no face was found for.
struct FallbackPlan {
    std::vector<FallbackFont> fonts;
    std::vector<char32_t> missing;
    // A text brought a format character past the glyph tables' usual end.
    bool late_format = false;
    bool empty() const { return fonts.empty(); }
};

enum class Script { Han, Kana, Hangul, Arabic, Hebrew, Symbol, Other };
Script script_of(char32_t c);

// The Windows font files for a script, best first. Emoji fonts there are
// colour fonts the rasteriser cannot draw, so symbols come from the
// monochrome Segoe UI Symbol.
const std::vector<std::string_view>& windows_font_files(Script script);

// Windows' way: per script, the first `per_script` of its files that exist
// in `fonts_dir`, each given all of that script's characters (the bake keeps
// only glyphs a face really has, the first face's first).
FallbackPlan plan_from_folder(const std::vector<char32_t>& characters, const std::filesystem::path& fonts_dir,
                              std::size_t per_script = 2);

// fontconfig's way: per character the best scalable, monochrome face that
// holds it; faces already chosen are asked first. Linux only.
FallbackPlan plan_from_fontconfig(const std::vector<char32_t>& characters);

// %WINDIR%\Fonts on Windows; empty elsewhere.
std::filesystem::path windows_fonts_folder();

// The platform's way.
FallbackPlan system_fallback_plan(const std::vector<char32_t>& characters);

}  // namespace ui::fonts
