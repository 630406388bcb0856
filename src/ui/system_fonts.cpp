/*
 * Sorts wanted characters into scripts and finds, per script, system font files that should draw
 * them, producing a FallbackPlan of faces in order of preference plus the characters nothing was
 * found for. script_of picks the group, windows_font_files gives that group's candidate files best
 * first, and plan_from_folder keeps those present in a folder, merging each script's characters
 * into the face's entry through assign. system_fallback_plan chooses the platform's route: the
 * Windows fonts folder, or fontconfig elsewhere.
 */
#include "ui/system_fonts.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace ui::fonts {

Script script_of(char32_t c) {
    // Kana is tested before Han because the half-width kana block lies inside the full-width forms
    // range tested for Han; any character in no range falls through to Other.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F))
        return Script::Kana;
    if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF))
        return Script::Hangul;
    // Unified ideographs and their extension A, compatibility ideographs, CJK
    // punctuation, strokes, enclosed letters and the full-width forms.
    if ((c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0x3190 && c <= 0x31EF) ||
        (c >= 0x3200 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
        (c >= 0xFF00 && c <= 0xFFEF))
        return Script::Han;
    if ((c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) || (c >= 0x08A0 && c <= 0x08FF) ||
        (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF))
        return Script::Arabic;
    if ((c >= 0x0590 && c <= 0x05FF) || (c >= 0xFB1D && c <= 0xFB4F))
        return Script::Hebrew;
    // Arrows, mathematical and technical signs, boxes, shapes, miscellaneous
    // symbols and dingbats: where the one-colour emoji of the BMP live.
    if ((c >= 0x2100 && c <= 0x2BFF))
        return Script::Symbol;
    return Script::Other;
}

const std::vector<std::string_view>& windows_font_files(Script script) {
    // YaHei and SimSun for Chinese, Meiryo and MS Gothic for Japanese, Malgun
    // Gothic and Gulim for Korean; Segoe UI, Tahoma and Arial hold Arabic and
    // Hebrew; Segoe UI Symbol the symbols.
    static const std::map<Script, std::vector<std::string_view>> files = {
        {Script::Han, {"msyh.ttc", "msyh.ttf", "simsun.ttc", "meiryo.ttc", "msgothic.ttc", "malgun.ttf"}},
        {Script::Kana, {"meiryo.ttc", "msgothic.ttc", "yugothm.ttc", "msyh.ttc", "simsun.ttc"}},
        {Script::Hangul, {"malgun.ttf", "gulim.ttc", "batang.ttc"}},
        {Script::Arabic, {"segoeui.ttf", "tahoma.ttf", "arial.ttf"}},
        {Script::Hebrew, {"segoeui.ttf", "tahoma.ttf", "arial.ttf"}},
        {Script::Symbol, {"seguisym.ttf", "segoeui.ttf", "arial.ttf"}},
        {Script::Other, {"segoeui.ttf", "arial.ttf", "tahoma.ttf", "seguisym.ttf"}},
    };
    return files.at(script);
}

namespace {

// Adds characters to a face's entry, keeping the first appearance's order of faces.
void assign(FallbackPlan& plan, const FontFace& face, const std::vector<char32_t>& characters) {
    // Faces are compared by file and index, so a file listed for two scripts (meiryo.ttc for Han
    // and Kana) gets one entry holding both scripts' characters.
    auto it = std::find_if(plan.fonts.begin(), plan.fonts.end(),
                           [&](const FallbackFont& font) { return font.face == face; });
    if (it == plan.fonts.end())
        it = plan.fonts.insert(plan.fonts.end(), FallbackFont{face, {}});
    // set_union needs both inputs sorted: the entry's list is always a previous union result, and
    // the caller sorts the group first.
    std::vector<char32_t> merged;
    std::set_union(it->characters.begin(), it->characters.end(), characters.begin(), characters.end(),
                   std::back_inserter(merged));
    it->characters = std::move(merged);
}

}  // namespace

FallbackPlan plan_from_folder(const std::vector<char32_t>& characters, const std::filesystem::path& fonts_dir,
                              std::size_t per_script) {
    std::map<Script, std::vector<char32_t>> by_script;
    for (char32_t c : characters)
        by_script[script_of(c)].push_back(c);
    FallbackPlan plan;
    for (auto& [script, group] : by_script) {
        // Sorted here because assign merges with set_union.
        std::sort(group.begin(), group.end());
        std::size_t found = 0;
        for (std::string_view name : windows_font_files(script)) {
            std::error_code ec;
            const auto file = fonts_dir / std::filesystem::path(std::string(name));
            // Once `per_script` files are taken, later ones are skipped; an error from
            // is_regular_file just counts as absent. With the default 2, if msyh.ttc exists,
            // msyh.ttf does not and simsun.ttc does, Han gets msyh.ttc and simsun.ttc.
            if (found == per_script || !std::filesystem::is_regular_file(file, ec))
                continue;
            assign(plan, FontFace{file, 0}, group);
            ++found;
        }
        // A script with no file present puts its whole group into `missing`; with `per_script` 0
        // every script ends up here.
        if (found == 0)
            plan.missing.insert(plan.missing.end(), group.begin(), group.end());
    }
    std::sort(plan.missing.begin(), plan.missing.end());
    return plan;
}

std::filesystem::path windows_fonts_folder() {
#ifdef _WIN32
    wchar_t buffer[MAX_PATH];
    // The call returns 0 when WINDIR is unset and the needed size when the buffer is too small, so
    // only a length below MAX_PATH means the buffer holds the whole value.
    const DWORD length = GetEnvironmentVariableW(L"WINDIR", buffer, MAX_PATH);
    std::filesystem::path windows = length > 0 && length < MAX_PATH ? std::filesystem::path(buffer)
                                                                    : std::filesystem::path(L"C:\\Windows");
    return windows / L"Fonts";
#else
    return {};
#endif
}

FallbackPlan system_fallback_plan(const std::vector<char32_t>& characters) {
    // No characters means no folder probe and no fontconfig setup.
    if (characters.empty())
        return {};
#ifdef _WIN32
    return plan_from_folder(characters, windows_fonts_folder());
#else
    return plan_from_fontconfig(characters);
#endif
}

}  // namespace ui::fonts
