/*
 * Reads and writes the display switches of the game client's patches.ini. parse_display_tweaks
 * walks the text line by line, keeps only lines of the patches section (and those before any
 * header), and sets each of the twelve known keys through the member pointers of tweak_keys,
 * keeping every other key's raw value in other_entries. render_display_tweaks writes the known
 * keys in table order, then the other entries, so a read and a rewrite keep the unknown entries of
 * that section. write_display_tweaks makes the folder first, then replaces the file in one step.
 */
#include "core/settings/patches.hpp"

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "core/platform/platform.hpp"

namespace core {

const std::array<TweakKey, 12> tweak_keys = {{
    {"prozent_eine_stelle", &DisplayTweaks::percent_one_decimal},
    {"prozent_liste_eine_stelle", &DisplayTweaks::percent_list_one_decimal},
    {"runen_zeile_leer", &DisplayTweaks::empty_rune_row},
    {"talentbaum", &DisplayTweaks::talent_tree},
    {"dezimal_spur", &DisplayTweaks::decimal_track},
    {"auswahl_start", &DisplayTweaks::selection_start},
    {"kostuem_umhang", &DisplayTweaks::costume_cloak},
    {"spielzeit", &DisplayTweaks::playtime},
    {"kostuem_schleier", &DisplayTweaks::costume_veil},
    {"kostuem_ohne_umhang", &DisplayTweaks::costume_without_cloak},
    {"karte_ausgaenge", &DisplayTweaks::map_exits},
    {"boni", &DisplayTweaks::item_bonuses},
}};

// A linear search of the table; a member not in it gets an empty key.
const char* tweak_key(bool DisplayTweaks::*member) {
    for (const auto& known : tweak_keys)
        if (known.member == member)
            return known.key;
    return "";
}

DisplayTweaks parse_display_tweaks(std::string_view text) {
    DisplayTweaks tweaks;
    // Lines before any section header count as the patches section.
    bool in_section = true;
    std::size_t pos = 0;
    // The `<=` gives one extra pass after a final newline: for "a=1\n" (size 4) the second pass
    // starts at 4, finds no newline, and yields an empty line that is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        // Strips the CR of CRLF lines, which render_display_tweaks itself writes.
        if (!raw.empty() && raw.back() == '\r')
            raw.remove_suffix(1);

        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';')
            continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            // The section name is trimmed and compared ignoring ASCII case, so "[ Patches ]"
            // counts; any other header turns the section off until the next patches header.
            in_section = iequals_ascii(trim(line.substr(1, line.size() - 2)), "patches");
            continue;
        }
        if (!in_section)
            continue;
        // Splits at the first '=', so a value may itself contain '='.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));

        bool known = false;
        for (const auto& k : tweak_keys) {
            // Keys match exactly, case included; only the value is lowered, so "boni = Yes" sets
            // true while "boni=2" or an empty value sets false.
            if (key == k.key) {
                std::string v = ascii_lower(value);
                tweaks.*k.member = v == "1" || v == "true" || v == "yes" || v == "on";
                known = true;
                break;
            }
        }
        if (!known)
            tweaks.other_entries[std::string(key)] = std::string(value);
    }
    return tweaks;
}

DisplayTweaks read_display_tweaks(const std::filesystem::path& game_dir) {
    auto text = read_file_text(game_dir / patches_file_name);
    // An unreadable file or text that is not valid UTF-8 gives the defaults rather than a partial
    // parse.
    if (!text || !is_valid_utf8(*text))
        return DisplayTweaks{};
    return parse_display_tweaks(*text);
}

std::string render_display_tweaks(const DisplayTweaks& tweaks) {
    std::string out = "[patches]\r\n";
    for (const auto& k : tweak_keys)
        out.append(k.key).append(tweaks.*k.member ? "=1\r\n" : "=0\r\n");
    for (const auto& [key, value] : tweaks.other_entries)
        out.append(key).append("=").append(value).append("\r\n");
    return out;
}

Result<void> write_display_tweaks(const std::filesystem::path& game_dir, const DisplayTweaks& tweaks) {
    if (auto made = platform::create_folders(game_dir); !made)
        return fail(made.error());
    return write_file_atomic(game_dir / patches_file_name, render_display_tweaks(tweaks));
}

}  // namespace core
