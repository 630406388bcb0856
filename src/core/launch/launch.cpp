/*
 * Turns the launcher settings and a server-issued game session into a running game client.
 * run_play creates an ApiClient and asks for a session through the given callback. It then calls
 * launch_client, which checks that the executable is in the game folder, makes it executable on
 * POSIX systems and starts it with the list from client_arguments. On the way, resolution and
 * language settings are normalised, with 1280 × 720 and "en" taking the place of anything
 * unreadable. Each failure becomes a PlayOutcome with the error's display text and is_error set,
 * so the caller always gets one value back.
 */
#include "core/launch/launch.hpp"

#include <limits>
#include <system_error>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"

namespace core {

namespace {

constexpr Resolution fallback_resolution{1280, 720};

// Trims the piece and parses it with parse_u64. A value above the uint32_t maximum is refused
// before the cast, so it cannot wrap into a small, valid-looking width.
std::optional<std::uint32_t> parse_dimension(std::string_view piece) {
    auto value = parse_u64(trim(piece));
    if (!value || *value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// An empty or blank setting becomes "en"; any other trimmed code is passed through unchecked.
std::string client_language(std::string_view setting) {
    std::string_view code = trim(setting);
    return code.empty() ? std::string("en") : std::string(code);
}

}  // namespace

Resolution parse_resolution(std::string_view text) {
    // Lower-casing lets an upper-case "X" separate the pieces, as in "1920X1080".
    const std::string lowered = ascii_lower(trim(text));
    const std::string_view all = lowered;
    const auto first_x = all.find('x');
    if (first_x == std::string_view::npos)
        return fallback_resolution;
    // Pieces after the second "x" (a refresh rate, say) are ignored.
    const auto second_x = all.find('x', first_x + 1);
    auto width = parse_dimension(all.substr(0, first_x));
    // The height runs to the second "x" or to the end, so "1920x1080x60" gives a width of "1920"
    // and a height of "1080".
    auto height = parse_dimension(all.substr(
        first_x + 1, second_x == std::string_view::npos ? std::string_view::npos : second_x - first_x - 1));
    // Both sides must be in range or the whole value falls back: "600x1080" fails on its width
    // (below 640) and yields 1280 × 720, not 1280 × 1080.
    if (!width || !height || *width < 640 || *width > 7680 || *height < 480 || *height > 4320)
        return fallback_resolution;
    return {*width, *height};
}

std::vector<std::string> client_arguments(const GameSessionResponse& session, const LauncherConfig& config) {
    const Resolution size = parse_resolution(config.resolution);
    const std::string language = client_language(config.language);
    // One language fills both -language and -serverlanguage, and the session's launch_args are not
    // added.
    std::vector<std::string> args{
        "-ip",
        session.game_host + ":" + std::to_string(session.game_port),
        "-vtca",
        session.chat_host,
        "-vtcp",
        std::to_string(session.chat_port),
        "-rootkey",
        session.rootkey,
        "-uid",
        std::to_string(session.uid),
        "-accid",
        std::to_string(session.accid),
        "-sid",
        session.sid,
        "-w",
        std::to_string(size.width),
        "-h",
        std::to_string(size.height),
        "-language",
        language,
        "-serverlanguage",
        language,
        "-instanceid",
        session.instance_id,
        "-standalone",
    };
    // Only a setting that is not windowed adds the 26th argument.
    if (!config.windowed)
        args.emplace_back("-fullscreen");
    return args;
}

Result<platform::ChildProcess> launch_client(const std::filesystem::path& game_dir,
                                             const GameSessionResponse& session,
                                             const LauncherConfig& config) {
    const std::filesystem::path executable = game_dir / client_executable_name;
    std::error_code ec;
    // A status error, a missing file or a folder at this path all report the client as missing;
    // any other kind of file goes on to the start, which reports its own failure.
    const auto status = std::filesystem::status(executable, ec);  // follows links
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status))
        return fail(LauncherError::client_missing(executable));
#ifndef _WIN32
    // Downloaded game files carry no permission bits; on POSIX systems the client
    // must be executable to start. A failure here shows up as the start's error.
    std::filesystem::permissions(executable,
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
#endif
    // Each argument travels as its own string; nothing passes through a shell.
    return platform::start_child_process(executable, client_arguments(session, config), game_dir);
}

// Both failure paths return with an empty game; only success moves the started process into the
// outcome.
PlayOutcome run_play(std::string_view server_url, const std::string& token,
                     const std::filesystem::path& game_dir, const LauncherConfig& config,
                     const GameSessionRequest& request_session, HttpTimeouts timeouts) {
    ApiClient client = ApiClient::create(server_url, timeouts);
    auto session = request_session(client, token);
    if (!session)
        return {session.error().display(), true};
    auto game = launch_client(game_dir, *session, config);
    if (!game)
        return {game.error().display(), true};
    // The em dash is spelled as its UTF-8 bytes so that no compiler re-encodes it.
    return {"Game running (PID " + std::to_string(game->pid()) + ") \xE2\x80\x94 connected to " +
                session->game_host + ":" + std::to_string(session->game_port),
            false, std::move(*game)};
}

// Binds create_game_session as the request, so callers that use the real server exchange need not
// pass one.
PlayOutcome run_play(std::string_view server_url, const std::string& token,
                     const std::filesystem::path& game_dir, const LauncherConfig& config, HttpTimeouts timeouts) {
    return run_play(
        server_url, token, game_dir, config,
        [](ApiClient& client, const std::string& t) { return create_game_session(client, t); }, timeouts);
}

}  // namespace core
