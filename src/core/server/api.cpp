/*
 * Maps each launcher API reply type to its JSON keys and sends the launcher's requests through an
 * ApiClient. Each request function picks a path, a method and whether a token goes along, and
 * hands decoding to ApiClient, so the reply type's json_members table decides which JSON keys fill
 * which fields. Sign-in and registration share one body builder. validate_credentials does no I/O.
 * print_server_line builds its own client for a one-off status line.
 */
#include "core/server/api.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/server/server_resources.hpp"

namespace core {

// Built once on first call as a function-local static and returned by reference, so every
// ServerStatus decode reuses the same table; each key is spelled as its field.
const JsonMembers& ServerStatus::json_members() {
    static const JsonMembers members{
        json_member<&ServerStatus::status>("status"),
        json_member<&ServerStatus::version>("version"),
        json_member<&ServerStatus::players_online>("players_online"),
        json_member<&ServerStatus::uptime_secs>("uptime_secs"),
        json_member<&ServerStatus::game_host>("game_host"),
        json_member<&ServerStatus::game_port>("game_port"),
        json_member<&ServerStatus::chat_host>("chat_host"),
        json_member<&ServerStatus::chat_port>("chat_port"),
        json_member<&ServerStatus::instance_id>("instance_id"),
        json_member<&ServerStatus::manifest_files>("manifest_files"),
        json_member<&ServerStatus::manifest_bytes>("manifest_bytes"),
        json_member<&ServerStatus::launcher_sha256>("launcher_sha256"),
        json_member<&ServerStatus::launcher_size>("launcher_size"),
        json_member<&ServerStatus::credits>("credits"),
    };
    return members;
}

// Two members per line, each key spelled as its field; date and category are taken as plain
// strings.
const JsonMembers& NewsItem::json_members() {
    static const JsonMembers members{
        json_member<&NewsItem::id>("id"),       json_member<&NewsItem::date>("date"),
        json_member<&NewsItem::title>("title"), json_member<&NewsItem::category>("category"),
        json_member<&NewsItem::body>("body"),
    };
    return members;
}

// items decodes element by element through NewsItem's own table.
const JsonMembers& NewsResponse::json_members() {
    static const JsonMembers members{
        json_member<&NewsResponse::items>("items"),
        json_member<&NewsResponse::credits>("credits"),
    };
    return members;
}

// The token decoded here is what later calls pass back as their token argument.
const JsonMembers& AuthResponse::json_members() {
    static const JsonMembers members{
        json_member<&AuthResponse::account_id>("account_id"),
        json_member<&AuthResponse::username>("username"),
        json_member<&AuthResponse::token>("token"),
    };
    return members;
}

const JsonMembers& AccountInfo::json_members() {
    static const JsonMembers members{
        json_member<&AccountInfo::account_id>("account_id"),
        json_member<&AccountInfo::username>("username"),
        json_member<&AccountInfo::created_at>("created_at"),
        json_member<&AccountInfo::is_admin>("is_admin"),
    };
    return members;
}

// Ten members, among them launch_args, an array of strings.
const JsonMembers& GameSessionResponse::json_members() {
    static const JsonMembers members{
        json_member<&GameSessionResponse::sid>("sid"),
        json_member<&GameSessionResponse::rootkey>("rootkey"),
        json_member<&GameSessionResponse::uid>("uid"),
        json_member<&GameSessionResponse::accid>("accid"),
        json_member<&GameSessionResponse::game_host>("game_host"),
        json_member<&GameSessionResponse::game_port>("game_port"),
        json_member<&GameSessionResponse::chat_host>("chat_host"),
        json_member<&GameSessionResponse::chat_port>("chat_port"),
        json_member<&GameSessionResponse::instance_id>("instance_id"),
        json_member<&GameSessionResponse::launch_args>("launch_args"),
    };
    return members;
}

namespace {

// Shared by sign_in and register_account; only the path differs. ordered_json keeps insertion
// order, which is how password is written before username.
Result<AuthResponse> send_credentials(ApiClient& client, std::string_view path, std::string_view username,
                                      std::string_view password) {
    // The server expects exactly these two members in this order.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["password"] = std::string(password);
    // Only the username is trimmed: a password such as "  pw " is sent with all five characters.
    body["username"] = std::string(trim(username));
    // No bearer token goes with this request; a status outside 200–299 comes back as a server
    // error with the server's message.
    return client.post_json<AuthResponse>(path, body);
}

}  // namespace

Result<ServerStatus> fetch_status(ApiClient& client) {
    // No token is sent; success needs a 2xx status and a body that decodes as ServerStatus.
    return client.get<ServerStatus>(status_path);
}

Result<NewsResponse> fetch_news(ApiClient& client) {
    return client.get<NewsResponse>(news_path);
}

Result<AuthResponse> sign_in(ApiClient& client, std::string_view username, std::string_view password) {
    return send_credentials(client, login_path, username, password);
}

Result<AuthResponse> register_account(ApiClient& client, std::string_view username,
                                      std::string_view password) {
    return send_credentials(client, register_path, username, password);
}

Result<void> sign_out(ApiClient& client, std::string_view token) {
    // The map throws away the decoded value; only whether the reply decoded as some JSON value
    // decides success.
    return client.post_empty<AnyJsonValue>(logout_path, token).map([](const AnyJsonValue&) {});
}

Result<AccountInfo> fetch_account(ApiClient& client, std::string_view token) {
    return client.get<AccountInfo>(account_path, token);
}

Result<GameSessionResponse> create_game_session(ApiClient& client, std::string_view token) {
    // A POST with only the token; the reply carries the credentials for one game start.
    return client.post_empty<GameSessionResponse>(game_session_path, token);
}

tl::expected<std::string, std::string> validate_credentials(std::string_view username,
                                                            std::string_view password) {
    // Lengths count bytes of the trimmed name, e.g. "  ab  " trims to "ab", 2 bytes, and fails.
    std::string_view name = trim(username);
    if (name.size() < 3 || name.size() > 32)
        return tl::unexpected<std::string>("Username must be 3–32 characters.");
    // Only ASCII letters, digits, '_' and '-' pass; every byte of a multi-byte UTF-8 character
    // falls outside these ranges and rejects the name.
    for (char c : name) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
        if (!allowed)
            return tl::unexpected<std::string>("Username can use letters, numbers, _ or -.");
    }
    // The password is measured untrimmed and in bytes, so six spaces pass this rule.
    if (password.size() < 6)
        return tl::unexpected<std::string>("Password must be at least 6 characters.");
    // On success the caller gets a copy of the trimmed name, the form sign_in also sends.
    return std::string(name);
}

void print_server_line(std::string_view server_url, std::ostream& out) {
    // A fresh client with default time-outs and no cancel flag, so this call can block for the
    // whole time-out.
    ApiClient client = ApiClient::create(server_url);
    auto status = fetch_status(client);
    if (status)
        out << "Server OK  : " << status->version << " | players=" << status->players_online
            << " | manifest_files=" << status->manifest_files << "\n";
    else
        out << "Server unreachable (" << status.error().display() << ")\n";
}

}  // namespace core
