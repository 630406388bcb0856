#pragma once

// The server's launcher API: status, news, accounts and game sessions. Each call
// blocks its thread for at most the client's time-outs and keeps no state.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/result.hpp"
#include "core/server/api_client.hpp"

namespace core {

struct ServerStatus {
    std::string status;  // the server's own word; a status that decodes at all means "reachable"
    std::string version;
    std::uint64_t players_online = 0;
    std::uint64_t uptime_secs = 0;
    std::string game_host;
    std::uint16_t game_port = 0;
    std::string chat_host;
    std::uint16_t chat_port = 0;
    std::string instance_id;
    std::uint64_t manifest_files = 0;
    std::uint64_t manifest_bytes = 0;
    std::optional<std::string> launcher_sha256;
    std::optional<std::uint64_t> launcher_size;
    std::string credits;

    static const JsonMembers& json_members();
    bool operator==(const ServerStatus&) const = default;
};

struct NewsItem {
    std::string id;
    std::string date;  // display text, not parsed
    std::string title;
    std::string category;
    std::string body;

    static const JsonMembers& json_members();
    bool operator==(const NewsItem&) const = default;
};

struct NewsResponse {
    std::vector<NewsItem> items;  // in the order the server wants them shown
    std::string credits;

    static const JsonMembers& json_members();
    bool operator==(const NewsResponse&) const = default;
};

struct AuthResponse {
    std::int64_t account_id = 0;
    std::string username;
    std::string token;  // opaque; sent back as the bearer token

    static const JsonMembers& json_members();
    bool operator==(const AuthResponse&) const = default;
};

struct AccountInfo {
    std::int64_t account_id = 0;
    std::string username;
    std::int64_t created_at = 0;  // the server's unit; not interpreted
    bool is_admin = false;

    static const JsonMembers& json_members();
    bool operator==(const AccountInfo&) const = default;
};

// Credentials for one game start: kept in memory only, handed to the client launch.
struct GameSessionResponse {
    std::string sid;
    std::string rootkey;
    std::int64_t uid = 0;
    std::int64_t accid = 0;
    std::string game_host;
    std::uint16_t game_port = 0;
    std::string chat_host;
    std::uint16_t chat_port = 0;
    std::string instance_id;
    std::vector<std::string> launch_args;  // must be well-formed, but is not passed on

    static const JsonMembers& json_members();
    bool operator==(const GameSessionResponse&) const = default;
};

Result<ServerStatus> fetch_status(ApiClient& client);
Result<NewsResponse> fetch_news(ApiClient& client);

// The username is sent trimmed, the password exactly as typed.
Result<AuthResponse> sign_in(ApiClient& client, std::string_view username, std::string_view password);
// Registration ("register" is a C++ keyword); the new account is signed in at once.
Result<AuthResponse> register_account(ApiClient& client, std::string_view username,
                                      std::string_view password);
// Any JSON reply counts as done; an empty or non-JSON reply is a Json error.
Result<void> sign_out(ApiClient& client, std::string_view token);
Result<AccountInfo> fetch_account(ApiClient& client, std::string_view token);
Result<GameSessionResponse> create_game_session(ApiClient& client, std::string_view token);

// The launcher's own rules, checked before any request: the trimmed username, or
// the message for the first rule that fails.
tl::expected<std::string, std::string> validate_credentials(std::string_view username,
                                                            std::string_view password);

// The check-only report's server line: "Server OK  : …" or "Server unreachable (…)".
void print_server_line(std::string_view server_url, std::ostream& out);

}  // namespace core
