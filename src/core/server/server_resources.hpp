#pragma once

// Every server resource the launcher uses, relative to the configured server URL
// (game files and launcher builds go to the download origin when the URL is the
// default server origin). No request carries a query string.
#include <string>
#include <string_view>

namespace core {

class ApiClient;

// GET, no token → ServerStatus. Any status outside 200–299 counts as offline.
inline constexpr std::string_view status_path = "/api/v1/status";
// GET, no token → NewsResponse.
inline constexpr std::string_view news_path = "/api/v1/news";
// POST, JSON {"password","username"}, no token → AuthResponse (ApiErrorBody on refusal).
inline constexpr std::string_view login_path = "/api/v1/auth/login";
// POST, same body and reply as login; the new account is signed in at once.
inline constexpr std::string_view register_path = "/api/v1/auth/register";
// POST, bearer token, empty body → any JSON value; the outcome is ignored.
inline constexpr std::string_view logout_path = "/api/v1/auth/logout";
// GET, bearer token → AccountInfo; any failure makes the launcher forget its token.
inline constexpr std::string_view account_path = "/api/v1/auth/me";
// POST, bearer token, empty body → GameSessionResponse for one game start.
inline constexpr std::string_view game_session_path = "/api/v1/auth/game-session";
// GET, no token → gzip text listing every game file with digest and size (streamed).
inline constexpr std::string_view manifest_path = "/api/v1/manifest.gz";
// GET, no token; followed by the percent-encoded file path → the file's bytes (streamed).
inline constexpr std::string_view files_path_prefix = "/api/v1/files/";
// The launcher build of this platform as the server publishes it: one server
// offers a build to each platform at once, each with "<name>.minisig" beside it.
#if defined(_WIN32)
#define QV_LAUNCHER_BUILD_NAME "Quorvale-Launcher.exe"
#elif defined(__linux__) && defined(__aarch64__)
#define QV_LAUNCHER_BUILD_NAME "Quorvale-Launcher-linux-aarch64"
#elif defined(__linux__) && defined(__x86_64__)
#define QV_LAUNCHER_BUILD_NAME "Quorvale-Launcher-linux-x86_64"
#else
// A build of another platform must not ask for, and start, another's file.
#error "no launcher build name for this platform: add one here and publish that file"
#endif
inline constexpr std::string_view launcher_build_name = QV_LAUNCHER_BUILD_NAME;
// HEAD and GET, no token → the current launcher executable of this platform, its
// SHA-256 in the "x-launcher-sha256" header (and content-length for progress).
inline constexpr std::string_view launcher_download_path = "/download/" QV_LAUNCHER_BUILD_NAME;
#undef QV_LAUNCHER_BUILD_NAME

// Each "/"-separated component percent-encoded byte by byte; only A-Z a-z 0-9 - . _ ~ stay.
std::string percent_encode_path(std::string_view path);

// Where a manifest path is downloaded from first: the first download origin when
// the client talks to the default server (byte-for-byte), otherwise the server itself.
std::string files_url(const ApiClient& client, std::string_view path);

}  // namespace core
