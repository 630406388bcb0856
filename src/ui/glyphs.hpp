#pragma once

// Which characters the bundled fonts draw, which draw nothing, and which the
// window has to find in a system font. No toolkit here: the theme bakes from
// these tables and tests call them directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace ui::glyphs {

// Baked from the bundled default font, as inclusive pairs ending in 0 (the
// toolkit's glyph-range form): Latin with Extended-A, Greek, Cyrillic, general
// punctuation (• — – …), the euro sign and the replacement character.
inline constexpr std::array<std::uint16_t, 13> bundled_ranges = {
    0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20AC, 0x20AC, 0xFFFD, 0xFFFD, 0,
};
// The toolkit keeps characters in 16 bits: anything above draws as U+FFFD.
inline constexpr char32_t last_drawable = 0xFFFF;

// Format characters (joiners, direction marks and overrides, variation
// selectors, the byte order mark) shape or steer text and have no picture.
bool is_format_character(char32_t c);
// The format characters as inclusive pairs, for giving fonts empty glyphs.
const std::vector<std::pair<char32_t, char32_t>>& format_ranges();

bool in_bundled_fonts(char32_t c);
// A character that would draw as "?" without a system font: printable, in 16
// bits, neither bundled nor a format character.
bool needs_fallback(char32_t c);

// A font's glyph table has a slot for every character up to its highest
// glyph: six bytes each, for each of the 16 baked sizes. Format characters
// from here on (variation selectors, the byte order mark) get their empty
// glyphs only once a text brings one, so the tables end after the bundled
// ranges; the replacement character, above them all, is the fallback glyph.
inline constexpr char32_t late_format_characters = 0xFE00;

// A character that asks for a bake: one a system font may draw, or a format
// character past the glyph tables' usual end.
bool needs_bake(char32_t c);

// Unicode scalar values of UTF-8 text; an invalid sequence gives U+FFFD.
std::vector<char32_t> decode(std::string_view utf8);

// The characters of the texts the window has shown that need a system font.
// At most `limit` of them are kept (each costs atlas room at every baked
// size); later ones draw as "?" and are counted.
class Gatherer {
  public:
    explicit Gatherer(std::size_t limit = default_limit) : m_limit(limit) {}
    // True when the text brought a character not gathered before.
    bool add(std::string_view utf8);
    const std::set<char32_t>& characters() const { return m_characters; }
    std::size_t refused() const { return m_refused.size(); }

    // Room for the distinct characters of a few long news texts in Chinese
    // or Japanese; a 16-size atlas of them stays around 2048 × 4096.
    static constexpr std::size_t default_limit = 1500;

  private:
    std::size_t m_limit;
    std::set<char32_t> m_characters;
    std::set<char32_t> m_refused;
};

}  // namespace ui::glyphs
