#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/result.hpp"

namespace core {

// Deployment settings and the project's version, from CMakeLists.txt.
inline constexpr const char* default_server_origin = QV_DEFAULT_SERVER_ORIGIN;
// The build's download origins, ";"-separated (defined in download_origins.cpp,
// the one file built with them).
extern const char* const download_origin;
inline constexpr const char* launcher_version = QV_LAUNCHER_VERSION;
inline constexpr const char* config_file_name = "veyl-launcher.toml";
// The largest download limit a file may set (1 GiB/s); anything above, below 0
// or not a whole number reads as unlimited.
inline constexpr std::uint32_t max_download_limit_kib_per_sec = 1'048'576;
// Smaller limits are raised to this: below it, six workers' 64 KiB pieces would
// wait so long that the stall time-out could end a healthy transfer.
inline constexpr std::uint32_t min_download_limit_kib_per_sec = 64;

struct LauncherConfig {
    std::string server_url = default_server_origin;
    std::filesystem::path game_dir = "./spiel";
    std::string language = "en";
    std::string resolution = "1280x720";
    bool windowed = true;
    bool remember_login = true;
    bool auto_update_launcher = true;
    std::uint32_t download_limit_kib_per_sec = 0;  // 0: unlimited
    std::optional<std::string> saved_username;
    std::optional<std::string> saved_token;
    // The folder notice the player closed (its digest): the same notice is not shown again.
    std::optional<std::string> folder_notice_seen;

    static LauncherConfig defaults() { return {}; }
    bool operator==(const LauncherConfig&) const = default;
};

// The game folder as used: the setting when absolute, else joined onto the base
// folder without any normalisation (the default shows as "<base>/./spiel").
std::filesystem::path resolve_game_dir(const std::filesystem::path& game_dir,
                                       const std::filesystem::path& base_dir);

// Never fails: any problem with the file gives the defaults, silently.
LauncherConfig load_config(const std::filesystem::path& path);

// The file text for a record; fails only for a game folder that is not valid Unicode.
Result<std::string> render_config(const LauncherConfig& config);

// Writes the whole record atomically, readable by its owner only (it holds the token).
Result<void> save_config(const LauncherConfig& config, const std::filesystem::path& path);

}  // namespace core
