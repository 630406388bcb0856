// fontconfig's answers for characters the bundled fonts lack (not on Windows).
#ifndef _WIN32
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "ui/system_fonts.hpp"

namespace ui::fonts {

namespace {

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct CharSetDeleter {
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using CharSet = std::unique_ptr<FcCharSet, CharSetDeleter>;

// A face the rasteriser can draw: outlines (TrueType or CFF), not colour bitmaps.
bool drawable(FcPattern* match) {
    // The two bool lookups' results are not checked, so a face without those properties keeps the
    // defaults and is refused as not scalable.
    FcBool scalable = FcFalse, colour = FcFalse;
    FcChar8* format = nullptr;
    FcPatternGetBool(match, FC_SCALABLE, 0, &scalable);
    FcPatternGetBool(match, FC_COLOR, 0, &colour);
    if (FcPatternGetString(match, FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return false;
    const char* f = reinterpret_cast<const char*>(format);
    return scalable && !colour && (std::strcmp(f, "TrueType") == 0 || std::strcmp(f, "CFF") == 0);
}

struct Match {
    FontFace face;
    CharSet charset;
};

// fontconfig's best sans-serif face for one character, when it holds it.
std::optional<Match> best_face(FcConfig* config, char32_t c) {
    // The query asks for a sans-serif face holding `c` that is scalable and not colour; the two
    // substitute calls fill in the configuration's and default properties before matching, as
    // fontconfig requires.
    Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif")));
    CharSet wanted(FcCharSetCreate());
    if (!pattern || !wanted)
        return std::nullopt;
    FcCharSetAddChar(wanted.get(), c);
    FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    FcPatternAddBool(pattern.get(), FC_COLOR, FcFalse);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(config, pattern.get(), &result));
    FcChar8* file = nullptr;
    FcCharSet* charset = nullptr;
    int index = 0;
    // FcFontMatch returns the closest face even when it lacks the character, so the match's own
    // charset is checked again.
    if (!match || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch ||
        FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, c) || !drawable(match.get()))
        return std::nullopt;
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    // The charset returned by FcPatternGetCharSet belongs to `match`, which is destroyed on
    // return, so it is copied for the caller.
    return Match{FontFace{reinterpret_cast<const char*>(file), index}, CharSet(FcCharSetCopy(charset))};
}

}  // namespace

FallbackPlan plan_from_fontconfig(const std::vector<char32_t>& characters) {
    FallbackPlan plan;
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) {
        // Without a configuration every character is missing, left in the caller's order.
        plan.missing = characters;
        return plan;
    }
    std::vector<Match> chosen;
    std::vector<std::vector<char32_t>> assigned;
    for (char32_t c : characters) {
        // Faces already chosen are asked first, in the order they were found; if the face matched
        // for an earlier character also holds `c`, `c` joins it and no new face is added.
        auto held = std::find_if(chosen.begin(), chosen.end(),
                                 [c](const Match& m) { return FcCharSetHasChar(m.charset.get(), c); });
        if (held == chosen.end()) {
            auto match = best_face(config, c);
            if (!match) {
                plan.missing.push_back(c);
                continue;
            }
            chosen.push_back(std::move(*match));
            assigned.emplace_back();
            held = chosen.end() - 1;
        }
        // `assigned` runs parallel to `chosen`: entry i holds the characters of face i.
        assigned[static_cast<std::size_t>(held - chosen.begin())].push_back(c);
    }
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        std::sort(assigned[i].begin(), assigned[i].end());
        plan.fonts.push_back({chosen[i].face, std::move(assigned[i])});
    }
    // Characters are visited in input order, so `missing` is sorted here to match the folder
    // route.
    std::sort(plan.missing.begin(), plan.missing.end());
    FcConfigDestroy(config);
    return plan;
}

}  // namespace ui::fonts
#endif
