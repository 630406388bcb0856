#pragma once

// Starting the game client with a fresh game session on its command line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/platform/platform.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/settings/config.hpp"

namespace core {

inline constexpr const char* client_executable_name = "tho_client.exe";

struct Resolution {
    std::uint32_t width = 1280;
    std::uint32_t height = 720;
    bool operator==(const Resolution&) const = default;
};

// "WIDTHxHEIGHT" in any letter case with blanks around the pieces; anything
// unreadable or outside 640–7680 × 480–4320 gives 1280 × 720.
Resolution parse_resolution(std::string_view text);

// The client's arguments in their fixed order: 25, or 26 with "-fullscreen"
// when the settings ask for a full-screen client.
std::vector<std::string> client_arguments(const GameSessionResponse& session, const LauncherConfig& config);

// Starts the client from the game folder. The launcher keeps the process to
// know while it runs (its files cannot be replaced then); it never waits for it.
Result<platform::ChildProcess> launch_client(const std::filesystem::path& game_dir,
                                             const GameSessionResponse& session,
                                             const LauncherConfig& config);

// What the play task reports to the window.
struct PlayOutcome {
    std::string text;
    bool is_error = false;
    platform::ChildProcess game;  // the started client; none after an error
};

using GameSessionRequest = std::function<Result<GameSessionResponse>(ApiClient&, const std::string& token)>;

// The play task's work, on its own thread: a game session for `token`, then the
// client. `request_session` asks the server for the session.
PlayOutcome run_play(std::string_view server_url, const std::string& token,
                     const std::filesystem::path& game_dir, const LauncherConfig& config,
                     const GameSessionRequest& request_session, HttpTimeouts timeouts = {});
// The same, asking the server with `create_game_session`.
PlayOutcome run_play(std::string_view server_url, const std::string& token,
                     const std::filesystem::path& game_dir, const LauncherConfig& config,
                     HttpTimeouts timeouts = {});

}  // namespace core
