/*
 * Reads and writes the launcher's TOML settings file. load_config never fails: unreadable or
 * non-UTF-8 text, a TOML syntax error, or any known key of the wrong type gives the whole default
 * record. Unknown keys are ignored, and the download limit is read leniently on its own.
 * render_config writes the keys in a fixed order, escapes strings by hand and leaves unset
 * optional fields out. save_config creates the parent folder first and then writes the text
 * atomically.
 */
#include "core/settings/config.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"

namespace core {

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view raw) {
    // Texts from the command line may hold invalid UTF-8, which TOML cannot carry.
    std::string text = decode_utf8_lossy(raw);
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0x0F];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Takes a known key's value when present; false when it has the wrong type.
bool take_string(const toml::table& table, std::string_view key, std::string& out) {
    // An absent key leaves `out` at its default and succeeds. Only a present key of another type
    // fails, and that makes load_config drop the whole file.
    const toml::node* node = table.get(key);
    if (!node)
        return true;
    const auto* value = node->as_string();
    if (!value)
        return false;
    out = value->get();
    return true;
}

bool take_bool(const toml::table& table, std::string_view key, bool& out) {
    const toml::node* node = table.get(key);
    if (!node)
        return true;
    const auto* value = node->as_boolean();
    if (!value)
        return false;
    out = value->get();
    return true;
}

bool take_optional(const toml::table& table, std::string_view key, std::optional<std::string>& out) {
    // Checked here because take_string succeeds on an absent key; the field must then stay unset
    // rather than become an empty string.
    if (!table.get(key))
        return true;
    std::string value;
    if (!take_string(table, key, value))
        return false;
    out = std::move(value);
    return true;
}

// A hostile limit costs only the limit: the rest of the file still counts.
std::uint32_t read_download_limit(const toml::table& table) {
    const toml::node* node = table.get("download_limit_kib_per_sec");
    const auto* value = node ? node->as_integer() : nullptr;
    // Missing values, non-integer values such as 1.5, and out-of-range values all read as
    // unlimited; nothing here can fail the load.
    if (!value || value->get() < 0 || value->get() > max_download_limit_kib_per_sec)
        return 0;
    // Zero is returned before the floor is applied, so unlimited is not raised to 64. A value of
    // 10 becomes max(64, 10) = 64.
    if (value->get() == 0)
        return 0;
    return std::max(min_download_limit_kib_per_sec, static_cast<std::uint32_t>(value->get()));
}

}  // namespace

std::filesystem::path resolve_game_dir(const std::filesystem::path& game_dir,
                                       const std::filesystem::path& base_dir) {
    if (game_dir.is_absolute())
        return game_dir;
    return base_dir / game_dir;
}

LauncherConfig load_config(const std::filesystem::path& path) {
    auto text = read_file_text(path);
    if (!text || !is_valid_utf8(*text))
        return LauncherConfig::defaults();

    toml::table table;
    try {
        table = toml::parse(*text);
    } catch (const toml::parse_error&) {
        return LauncherConfig::defaults();
    }

    LauncherConfig config = LauncherConfig::defaults();
    std::string game_dir;
    // Recorded before the read because game_dir is taken into a plain string. Without the key,
    // that string would stay empty and replace the default "./spiel".
    bool has_game_dir = table.get("game_dir") != nullptr;
    // The chain stops at the first key of the wrong type, and any failure discards every value
    // read so far.
    bool ok = take_string(table, "server_url", config.server_url) &&
              take_string(table, "game_dir", game_dir) && take_string(table, "language", config.language) &&
              take_string(table, "resolution", config.resolution) &&
              take_bool(table, "windowed", config.windowed) &&
              take_bool(table, "remember_login", config.remember_login) &&
              take_bool(table, "auto_update_launcher", config.auto_update_launcher) &&
              take_optional(table, "saved_username", config.saved_username) &&
              take_optional(table, "saved_token", config.saved_token) &&
              take_optional(table, "folder_notice_seen", config.folder_notice_seen);
    if (!ok)
        return LauncherConfig::defaults();
    if (has_game_dir)
        config.game_dir = path_from_utf8(game_dir);
    config.download_limit_kib_per_sec = read_download_limit(table);
    return config;
}

Result<std::string> render_config(const LauncherConfig& config) {
    // Checked first because the folder name must be written as UTF-8 text for load_config to read
    // it back.
    if (!path_is_unicode(config.game_dir))
        return fail(
            LauncherError::config("failed to serialize config: path contains invalid UTF-8 characters"));
    std::string out;
    auto line = [&](std::string_view key, std::string value) {
        out.append(key).append(" = ").append(value).append("\n");
    };
    line("server_url", toml_string(config.server_url));
    line("game_dir", toml_string(path_to_text(config.game_dir)));
    line("language", toml_string(config.language));
    line("resolution", toml_string(config.resolution));
    // Booleans and the limit are written as bare TOML values; strings go through toml_string.
    line("windowed", config.windowed ? "true" : "false");
    line("remember_login", config.remember_login ? "true" : "false");
    line("auto_update_launcher", config.auto_update_launcher ? "true" : "false");
    // Unlimited is the absence of the key, so files written before it existed stay as they were.
    if (config.download_limit_kib_per_sec != 0)
        line("download_limit_kib_per_sec", std::to_string(config.download_limit_kib_per_sec));
    // Unset optional fields are left out, and load_config reads a missing key back as unset.
    if (config.saved_username)
        line("saved_username", toml_string(*config.saved_username));
    if (config.saved_token)
        line("saved_token", toml_string(*config.saved_token));
    if (config.folder_notice_seen)
        line("folder_notice_seen", toml_string(*config.folder_notice_seen));
    return out;
}

Result<void> save_config(const LauncherConfig& config, const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        // An existing folder is not an error. The folder is made before rendering, so it is left
        // in place when the render fails.
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(LauncherError::io(ec));
    }
    auto text = render_config(config);
    if (!text)
        return fail(text.error());
    // A player who linked the settings file elsewhere keeps the link, and the old
    // token does not stay behind in the file it points to.
    return write_file_atomic(path, *text, FileAccess::OwnerOnly, Links::WriteThrough);
}

}  // namespace core
