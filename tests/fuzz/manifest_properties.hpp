#pragma once

// What every list of manifest entries must satisfy, however it was read.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/manifest.hpp"
#include "fuzz_check.hpp"

namespace fuzz {

inline void check_entry_is_safe(const core::ManifestEntry& entry) {
    FUZZ_CHECK(core::is_safe_manifest_path(entry.path));
    FUZZ_CHECK(entry.path.find_first_of(std::string_view("\\:\0", 3)) == std::string::npos);

    // Joined to a folder, the path stays strictly inside it, even after the
    // lexical clean-up a file system applies.
    const std::filesystem::path base = "/game";
    const std::filesystem::path relative(entry.path);
    FUZZ_CHECK(relative.is_relative() && !relative.has_root_name() && !relative.has_root_directory());
    for (const auto& part : relative)
        FUZZ_CHECK(part != "." && part != ".." && !part.empty());
    const auto joined = (base / relative).lexically_normal();
    const auto inside = joined.lexically_relative(base);
    FUZZ_CHECK(!inside.empty() && inside != "." && *inside.begin() != "..");
    FUZZ_CHECK(joined.string().rfind("/game/", 0) == 0);

    // The digest is kept as 64 bytes with ASCII letters lower-cased.
    FUZZ_CHECK(entry.sha256.size() == 64);
    for (char c : entry.sha256)
        FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
}

// Written out as manifest lines and read again, the entries come back unchanged.
inline void check_entries_round_trip(const std::vector<core::ManifestEntry>& entries) {
    std::string text;
    for (const auto& e : entries)
        text += e.sha256 + " " + std::to_string(e.size) + " " + std::to_string(e.extra) + " " + e.path + "\r\n";
    FUZZ_CHECK(core::parse_manifest(text) == entries);
}

inline void check_entries(const std::vector<core::ManifestEntry>& entries) {
    for (const auto& e : entries)
        check_entry_is_safe(e);
    check_entries_round_trip(entries);
}

}  // namespace fuzz
