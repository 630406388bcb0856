#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <string>

#include "core/base/result.hpp"

namespace core {

inline constexpr const char* patches_file_name = "patches.ini";

// The game client's display switches of patches.ini, plus every other entry of
// its patches section so that a rewrite keeps them.
struct DisplayTweaks {
    bool percent_one_decimal = true;
    bool percent_list_one_decimal = true;
    bool empty_rune_row = true;
    bool talent_tree = false;
    bool decimal_track = false;
    bool selection_start = true;
    bool costume_cloak = false;
    bool playtime = true;
    bool costume_veil = true;
    bool costume_without_cloak = true;
    bool map_exits = true;
    bool item_bonuses = true;
    std::map<std::string, std::string> other_entries;  // ordered by the keys' bytes

    bool operator==(const DisplayTweaks&) const = default;
};

// The twelve known keys in file order, with their members.
struct TweakKey {
    const char* key;
    bool DisplayTweaks::*member;
};
extern const std::array<TweakKey, 12> tweak_keys;
// The file key of a member.
const char* tweak_key(bool DisplayTweaks::*member);

// Never fails: a missing or unreadable file gives the defaults, bad lines are skipped.
DisplayTweaks read_display_tweaks(const std::filesystem::path& game_dir);
DisplayTweaks parse_display_tweaks(std::string_view text);
std::string render_display_tweaks(const DisplayTweaks& tweaks);
// Creates the folder if needed and replaces patches.ini atomically.
Result<void> write_display_tweaks(const std::filesystem::path& game_dir, const DisplayTweaks& tweaks);

}  // namespace core
