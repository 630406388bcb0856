/*
 * Classifies characters for font baking and decodes UTF-8 text. Gatherer runs each shown text
 * through decode and needs_bake, keeps new characters up to its limit and counts the rest as
 * refused.
 */
#include "ui/glyphs.hpp"

#include <algorithm>

namespace ui::glyphs {

namespace {

// Arabic letter mark, Mongolian vowel separator, zero-width space to
// right-to-left mark, the embeddings and overrides, word joiner to invisible
// plus, the isolates and deprecated format controls, variation selectors,
// zero-width no-break space (BOM), interlinear annotation and object marks.
const std::vector<std::pair<char32_t, char32_t>> format_table = {
    {0x061C, 0x061C}, {0x180B, 0x180F}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064},
    {0x2066, 0x206F}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

}  // namespace

const std::vector<std::pair<char32_t, char32_t>>& format_ranges() {
    return format_table;
}

bool is_format_character(char32_t c) {
    return std::any_of(format_table.begin(), format_table.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool in_bundled_fonts(char32_t c) {
    // Steps through the flat pairs until the 0 terminator. For example, U+00E9 falls in the first
    // pair, 0x0020 to 0x017F.
    for (std::size_t i = 0; bundled_ranges[i] != 0; i += 2)
        if (c >= bundled_ranges[i] && c <= bundled_ranges[i + 1])
            return true;
    return false;
}

bool needs_fallback(char32_t c) {
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    return !control && !surrogate && c <= last_drawable && !in_bundled_fonts(c) && !is_format_character(c);
}

bool needs_bake(char32_t c) {
    // A variation selector such as U+FE0F draws nothing but is still baked, because the glyph
    // tables end before 0xFE00.
    return needs_fallback(c) || (c >= late_format_characters && is_format_character(c));
}

std::vector<char32_t> decode(std::string_view utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // The length comes from the lead byte's top bits. A stray continuation byte, or a lead of
        // 0xF8 or above, gives 0, which counts as invalid.
        const int length = lead < 0x80         ? 1
                           : (lead >> 5) == 6  ? 2
                           : (lead >> 4) == 14 ? 3
                           : (lead >> 3) == 30 ? 4
                                               : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        bool valid = length > 0 && i + length <= utf8.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid too.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        // least[length] is the smallest value that needs that length, so the overlong C0 80 (zero
        // written in two bytes) is rejected.
        valid = valid && c >= least[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        out.push_back(valid ? c : 0xFFFD);
        // An invalid sequence consumes only its lead byte, so E2 28 gives U+FFFD and then '('.
        i += valid ? length : 1;
    }
    return out;
}

bool Gatherer::add(std::string_view utf8) {
    // Most texts are plain ASCII: nothing to decode.
    if (std::all_of(utf8.begin(), utf8.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
        return false;
    bool added = false;
    for (char32_t c : decode(utf8)) {
        if (!needs_bake(c) || m_characters.count(c))
            continue;
        // Past the limit, new characters go into m_refused, which is a set, so repeats of a
        // refused character count once.
        if (m_characters.size() >= m_limit) {
            m_refused.insert(c);
            continue;
        }
        m_characters.insert(c);
        added = true;
    }
    return added;
}

}  // namespace ui::glyphs
