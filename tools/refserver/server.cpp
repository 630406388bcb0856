#include "refserver/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/file_io.hpp"
#include "refserver/account_store.hpp"
#include "refserver/game_paths.hpp"
#include "refserver/header_limits.hpp"
#include "refserver/launcher_file.hpp"
#include "refserver/log.hpp"
#include "refserver/manifest.hpp"
#include "refserver/news.hpp"
#include "refserver/throttle.hpp"

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/ssl.h>
#endif

namespace refserver {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view files_prefix = "/api/v1/files/";
constexpr std::size_t stream_chunk = 65536;
// The launcher runs six downloads at once next to its API calls; keep-alive
// connections hold a worker each, so leave room for several players.
constexpr std::size_t worker_threads = 32;
// Only small JSON bodies are ever posted.
constexpr std::size_t max_request_body = 64 * 1024;

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, Json{{"error", message}});
}

void send_failure(httplib::Response& res, const ApiFailure& failure) {
    send_error(res, failure.status, failure.message);
}

void send_not_found(httplib::Response& res) {
    send_error(res, 404, "Not found.");
}

// Refuses a request whose body was not read, and ends the connection after
// the answer: the unread bytes would otherwise be taken for the next request.
// (httplib keeps a connection open after a handled request; a failing content
// provider is its only way to drop one from inside a handler.)
void refuse_and_close(httplib::Response& res, int status, const std::string& message) {
    auto body = std::make_shared<std::string>(Json{{"error", message}}.dump());
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content_provider(body->size(), "application/json",
                             [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, length);
                                 return false;
                             });
}

// The answer to a request past the header limits; the connection ends after it.
httplib::Server::HandlerResponse refuse_headers(httplib::Response& res) {
    res.status = 431;
    res.set_header("Connection", "close");
    res.set_content(Json{{"error", "Request header fields too large."}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
}

// Routes that read a request body; every other request must come without one.
bool takes_body(const httplib::Request& req) {
    return req.method == "POST" && (req.path == "/api/v1/auth/register" || req.path == "/api/v1/auth/login");
}

// The request target as logged: the path only, since a query string may carry
// whatever a client chose to put there, passwords included.
std::string logged_target(const httplib::Request& req) {
    std::string_view target = req.target;
    return std::string(target.substr(0, target.find('?')));
}

bool is_loopback(std::string_view address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

// The byte range of a single "bytes=" range of a file of `size` bytes: "N-",
// "N-M" (M cut to the end) or "-K" (the last K bytes). Absent when the header
// holds several ranges, which are answered with the whole file; Unsatisfiable
// when the range starts past the end. (httplib answers a header it cannot parse
// with 416 before the route is reached.)
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool unsatisfiable = false;
};

std::optional<ByteRange> single_range(const std::string& header, std::uint64_t size) {
    std::string_view text = core::trim(header);
    if (text.rfind("bytes=", 0) != 0)
        return std::nullopt;
    text.remove_prefix(6);
    if (text.find(',') != std::string_view::npos)
        return std::nullopt;
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    std::string_view from = core::trim(text.substr(0, dash));
    std::string_view to = core::trim(text.substr(dash + 1));
    if (from.empty()) {
        auto suffix = core::parse_u64(to);
        if (!suffix)
            return std::nullopt;
        if (*suffix == 0 || size == 0)
            return ByteRange{.unsatisfiable = true};
        return ByteRange{size - std::min(*suffix, size), size - 1};
    }
    auto first = core::parse_u64(from);
    auto last = to.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : core::parse_u64(to);
    if (!first || !last || *last < *first)
        return std::nullopt;
    if (*first >= size)
        return ByteRange{.unsatisfiable = true};
    return ByteRange{*first, std::min(*last, size - 1)};
}

// Streams a file from disk in pieces, so a large file never sits in memory. A
// single range is answered with 206 and its Content-Range, so an interrupted
// download continues; one past the end with 416; several ranges with the whole file.
void stream_file(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& path,
                 std::uint64_t size) {
    std::uint64_t first = 0;
    std::uint64_t length = size;
    if (auto range = single_range(req.get_header_value("Range"), size); range && req.has_header("Range")) {
        if (range->unsatisfiable) {
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return send_error(res, 416, "Range not satisfiable.");
        }
        first = range->first;
        length = range->last - range->first + 1;
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                            std::to_string(range->last) + "/" + std::to_string(size));
    } else {
        res.status = 200;
    }
    if (length == 0) {
        res.set_content("", "application/octet-stream");
        return;
    }
    auto in = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*in) {
        res.status = 404;
        send_not_found(res);
        return;
    }
    auto buffer = std::make_shared<std::vector<char>>(stream_chunk);
    res.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [in, buffer, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            in->seekg(static_cast<std::streamoff>(first + offset));
            in->read(buffer->data(), static_cast<std::streamsize>(std::min(length, buffer->size())));
            std::streamsize got = in->gcount();
            // A file that shrank under us ends the response early; the client
            // notices the short body and its digest check fails.
            if (got <= 0)
                return false;
            return sink.write(buffer->data(), static_cast<std::size_t>(got));
        });
}

struct Credentials {
    std::string username;
    std::string password;
};

ApiResult<Credentials> read_credentials(const httplib::Request& req) {
    const ApiFailure bad{400, "Send a JSON object with a username and a password."};
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return tl::unexpected(bad);
    auto username = body.find("username");
    auto password = body.find("password");
    if (username == body.end() || password == body.end() || !username->is_string() || !password->is_string())
        return tl::unexpected(bad);
    return Credentials{username->get<std::string>(), password->get<std::string>()};
}

Json auth_body(const SignedIn& signed_in) {
    return Json{{"account_id", signed_in.account.id},
                {"username", signed_in.account.username},
                {"token", signed_in.token}};
}

// Every error carries a JSON body, including httplib's own (unknown route,
// request too large, malformed request).
httplib::Server::HandlerResponse answer_error(const httplib::Request&, httplib::Response& res) {
    // httplib answers a request cut off at the header limits as a bad one.
    if (header_limits_exceeded())
        return refuse_headers(res);
    // A body of its own, or a refusal streamed by refuse_and_close.
    if (!res.body.empty() || res.has_header("Connection"))
        return httplib::Server::HandlerResponse::Unhandled;
    const char* message = res.status == 404   ? "Not found."
                          : res.status == 413 ? "Request too large."
                          : res.status < 500  ? "Bad request."
                                              : "Internal server error.";
    res.set_content(Json{{"error", message}}.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
}

void answer_exception(const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        log_line(std::string("request failed: ") + e.what());
    } catch (...) {
        log_line("request failed");
    }
    send_error(res, 500, "Internal server error.");
}

// The launcher build of each platform that the settings name.
Expected<std::array<std::unique_ptr<LauncherFile>, launcher_platform_count>> open_launchers(
    const ServerSettings& s) {
    std::array<std::unique_ptr<LauncherFile>, launcher_platform_count> launchers;
    for (const auto& [platform, file] : {std::pair{LauncherPlatform::Windows, s.launcher_file},
                                         std::pair{LauncherPlatform::Linux, s.launcher_linux_file}}) {
        if (!file)
            continue;
        auto launcher = LauncherFile::open(*file);
        if (!launcher)
            return failure(launcher.error());
        launchers[static_cast<std::size_t>(platform)] = std::move(*launcher);
    }
    return launchers;
}

}  // namespace

struct RefServer::Caller {
    Account account;
    std::string token;
};

RefServer::RefServer(ServerSettings settings)
    : m_settings(std::move(settings)), m_started(std::chrono::steady_clock::now()) {}

RefServer::~RefServer() {
    stop();
}

Expected<std::unique_ptr<RefServer>> RefServer::start(ServerSettings settings) {
    if (settings.tls_cert.has_value() != settings.tls_key.has_value())
        return failure("TLS needs both a certificate and a key");
    std::unique_ptr<RefServer> server(new RefServer(std::move(settings)));
    const ServerSettings& s = server->m_settings;

    AccountLimits limits;
    limits.pbkdf2_iterations = s.pbkdf2_iterations;
    limits.token_lifetime = s.token_lifetime;
    limits.tokens_per_account = s.tokens_per_account;
    limits.sessions_per_account = s.sessions_per_account;
    auto accounts = AccountStore::open(s.database, limits);
    if (!accounts)
        return failure(accounts.error());
    server->m_accounts = std::move(*accounts);
    auto manifest = s.manifest_file ? ManifestStore::open_prebuilt(s.game_dir, *s.manifest_file)
                                    : ManifestStore::open(s.game_dir, s.rescan_interval);
    if (!manifest)
        return failure(manifest.error());
    server->m_manifest = std::move(*manifest);
    auto news = NewsSource::open(s.news_file);
    if (!news)
        return failure(news.error());
    server->m_news = std::move(*news);
    auto launchers = open_launchers(s);
    if (!launchers)
        return failure(launchers.error());
    server->m_launchers = std::move(*launchers);

    const HeaderLimits header_limits{s.max_header_lines, s.max_header_bytes};
    if (s.tls_cert) {
        auto tls =
            make_limited_tls_server(s.tls_cert->string().c_str(), s.tls_key->string().c_str(), header_limits);
        if (!tls->is_valid())
            return failure("cannot load the TLS certificate " + core::path_to_text(*s.tls_cert) +
                           " and key " + core::path_to_text(*s.tls_key));
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        // Explicit, rather than whatever the system's OpenSSL settings allow.
        if (SSL_CTX_set_min_proto_version(tls->ssl_context(), TLS1_2_VERSION) != 1)
            return failure("cannot require TLS 1.2 or newer");
#endif
        server->m_http = std::move(tls);
    } else {
        server->m_http = make_limited_server(header_limits);
    }
    server->m_http->new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    server->m_http->set_payload_max_length(max_request_body);
#ifndef _WIN32
    // httplib's default is SO_REUSEPORT, with which a second server on the same
    // port starts without complaint and the kernel splits the players between
    // the two. SO_REUSEADDR alone still allows a quick restart.
    server->m_http->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
#endif
    server->m_throttle = std::make_unique<SignInThrottle>(
        ThrottleLimits{s.sign_in_failures_per_account, s.sign_in_failures_per_address, s.sign_in_window});
    server->install_routes();
    if (!s.tls_cert && !is_loopback(s.address))
        std::cerr << "qv-refserver: warning: listening on " << s.address
                  << " without TLS; passwords and tokens cross the network in the clear. Put a TLS front "
                     "server before it or pass --tls-cert and --tls-key.\n"
                  << std::flush;

    std::string where = s.address + ":" + std::to_string(s.port);
    if (s.port == 0) {
        server->m_port = server->m_http->bind_to_any_port(s.address);
        if (server->m_port <= 0)
            return failure("cannot listen on " + where);
    } else {
        if (!server->m_http->bind_to_port(s.address, s.port))
            return failure("cannot listen on " + where);
        server->m_port = s.port;
    }
    RefServer* self = server.get();
    server->m_thread = std::thread([self] {
        self->m_http->listen_after_bind();
        self->m_listen_ended = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->m_http->is_running()) {
        if (server->m_listen_ended || std::chrono::steady_clock::now() > deadline)
            return failure("cannot serve on " + where);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return server;
}

void RefServer::stop() {
    if (m_http)
        m_http->stop();
    if (m_thread.joinable())
        m_thread.join();
}

void RefServer::wait() {
    if (m_thread.joinable())
        m_thread.join();
}

std::string RefServer::base_url() const {
    std::string host = m_settings.address.find(':') != std::string::npos ? "[" + m_settings.address + "]"
                                                                         : m_settings.address;
    return std::string(m_settings.tls_cert ? "https" : "http") + "://" + host + ":" + std::to_string(m_port);
}

std::string RefServer::client_address(const httplib::Request& req) const {
    if (m_settings.trust_forwarded_for && is_loopback(req.remote_addr) && req.has_header("X-Forwarded-For")) {
        // The front server's own entry is the last one; earlier ones came from the client.
        std::string value = req.get_header_value("X-Forwarded-For");
        std::size_t comma = value.rfind(',');
        std::string_view last = core::trim(
            comma == std::string::npos ? std::string_view(value) : std::string_view(value).substr(comma + 1));
        if (!last.empty())
            return std::string(last);
    }
    return req.remote_addr;
}

std::optional<RefServer::Caller> RefServer::authenticate(const httplib::Request& req,
                                                         httplib::Response& res) {
    if (!req.has_header("Authorization")) {
        send_error(res, 401, "Sign-in required.");
        return std::nullopt;
    }
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    std::string token;
    if (value.size() > scheme.size() &&
        core::iequals_ascii(std::string_view(value).substr(0, scheme.size()), scheme))
        token = std::string(core::trim(std::string_view(value).substr(scheme.size())));
    auto account = m_accounts->account_for_token(token);
    if (!account) {
        send_failure(res, account.error());
        return std::nullopt;
    }
    if (!*account) {
        send_error(res, 401, "Invalid or expired token.");
        return std::nullopt;
    }
    return Caller{std::move(**account), std::move(token)};
}

void RefServer::install_routes() {
    httplib::Server& http = *m_http;
    using Handler = void (RefServer::*)(const httplib::Request&, httplib::Response&);
    auto route = [this](Handler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            (this->*handler)(req, res);
        };
    };
    http.Get("/api/v1/status", route(&RefServer::serve_status));
    http.Get("/api/v1/news", route(&RefServer::serve_news));
    http.Post("/api/v1/auth/register", route(&RefServer::serve_register));
    http.Post("/api/v1/auth/login", route(&RefServer::serve_login));
    http.Post("/api/v1/auth/logout", route(&RefServer::serve_logout));
    http.Get("/api/v1/auth/me", route(&RefServer::serve_me));
    http.Post("/api/v1/auth/game-session", route(&RefServer::serve_game_session));
    http.Get("/api/v1/manifest.gz", route(&RefServer::serve_manifest));
    // Signatures are made offline and published beside what they sign; only
    // a prebuilt manifest can have one.
    http.Get("/api/v1/manifest.gz.minisig", [this](const httplib::Request&, httplib::Response& res) {
        auto manifest = m_manifest->current();
        serve_signature(manifest->source.empty() ? std::nullopt : std::optional(manifest->source), res);
    });
    for (LauncherPlatform platform : {LauncherPlatform::Windows, LauncherPlatform::Linux}) {
        const std::string path(launcher_download_path(platform));
        LauncherFile* launcher = m_launchers[static_cast<std::size_t>(platform)].get();
        http.Get(path, [this, launcher](const httplib::Request& req, httplib::Response& res) {
            serve_launcher(launcher, req, res);
        });
        http.Get(path + ".minisig", [this, launcher](const httplib::Request&, httplib::Response& res) {
            serve_signature(launcher ? std::optional(launcher->path()) : std::nullopt, res);
        });
    }
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return pre_route(req, res) ? httplib::Server::HandlerResponse::Handled
                                   : httplib::Server::HandlerResponse::Unhandled;
    });

    http.set_error_handler(httplib::Server::HandlerWithResponse(answer_error));
    http.set_exception_handler(answer_exception);

    if (m_settings.log_requests) {
        // Client, method, path and status only: tokens travel in headers,
        // passwords in bodies, and query strings are dropped.
        http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            std::string client = req.remote_addr.empty() ? connection_peer() : client_address(req);
            log_line(client + " " + req.method + " " + logged_target(req) + " " + std::to_string(res.status));
        });
    }
}

void RefServer::serve_status(const httplib::Request&, httplib::Response& res) {
    auto manifest = m_manifest->current();
    auto players = m_accounts->players_online(m_settings.online_window);
    if (!players)
        return send_failure(res, players.error());
    auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started);
    Json body{{"status", "online"},
              {"version", m_settings.game_version.value_or(manifest->version)},
              {"players_online", *players},
              {"uptime_secs", static_cast<std::uint64_t>(uptime.count())},
              {"game_host", m_settings.game_host},
              {"game_port", m_settings.game_port},
              {"chat_host", m_settings.chat_host},
              {"chat_port", m_settings.chat_port},
              {"instance_id", m_settings.instance_id},
              {"manifest_files", static_cast<std::uint64_t>(manifest->files.size())},
              {"manifest_bytes", manifest->total_bytes}};
    // The Windows build's, as ever; the launcher itself asks its download's headers.
    if (const auto& launcher = m_launchers[static_cast<std::size_t>(LauncherPlatform::Windows)]) {
        if (auto build = launcher->current()) {
            body["launcher_sha256"] = build->sha256;
            body["launcher_size"] = build->stamp.size;
        }
    }
    body["credits"] = m_settings.credits;
    send_json(res, 200, body);
}

void RefServer::serve_news(const httplib::Request&, httplib::Response& res) {
    auto news = m_news->current();
    send_json(res, 200,
              Json{{"items", news->items}, {"credits", news->credits.value_or(m_settings.credits)}});
}

void RefServer::serve_register(const httplib::Request& req, httplib::Response& res) {
    auto credentials = read_credentials(req);
    if (!credentials)
        return send_failure(res, credentials.error());
    auto signed_in = m_accounts->register_account(credentials->username, credentials->password);
    if (!signed_in)
        return send_failure(res, signed_in.error());
    log_line("account registered: " + signed_in->account.username);
    send_json(res, 201, auth_body(*signed_in));
}

void RefServer::serve_login(const httplib::Request& req, httplib::Response& res) {
    auto credentials = read_credentials(req);
    if (!credentials)
        return send_failure(res, credentials.error());
    // Checked before any hashing, so throttled guesses cost next to nothing.
    std::string address = client_address(req);
    if (auto wait = m_throttle->refused_for(credentials->username, address)) {
        res.set_header("Retry-After", std::to_string(wait->count()));
        return send_error(res, 429, "Too many failed sign-ins. Try again later.");
    }
    auto signed_in = m_accounts->sign_in(credentials->username, credentials->password);
    if (!signed_in) {
        if (signed_in.error().status == 401)
            m_throttle->record_failure(credentials->username, address);
        return send_failure(res, signed_in.error());
    }
    send_json(res, 200, auth_body(*signed_in));
}

void RefServer::serve_logout(const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller)
        return;
    auto revoked = m_accounts->revoke_token(caller->token);
    if (!revoked)
        return send_failure(res, revoked.error());
    send_json(res, 200, Json{{"ok", true}});
}

void RefServer::serve_me(const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller)
        return;
    const Account& a = caller->account;
    send_json(res, 200,
              Json{{"account_id", a.id},
                   {"username", a.username},
                   {"created_at", a.created_at},
                   {"is_admin", a.is_admin}});
}

void RefServer::serve_game_session(const httplib::Request& req, httplib::Response& res) {
    auto caller = authenticate(req, res);
    if (!caller)
        return;
    std::string sid = random_hex(16);
    std::string rootkey = random_hex(32);
    auto recorded = m_accounts->record_game_session(caller->account.id, sid);
    if (!recorded)
        return send_failure(res, recorded.error());
    send_json(res, 200,
              Json{{"sid", sid},
                   {"rootkey", rootkey},
                   {"uid", caller->account.id},
                   {"accid", caller->account.id},
                   {"game_host", m_settings.game_host},
                   {"game_port", m_settings.game_port},
                   {"chat_host", m_settings.chat_host},
                   {"chat_port", m_settings.chat_port},
                   {"instance_id", m_settings.instance_id},
                   {"launch_args", m_settings.launch_args}});
}

void RefServer::serve_manifest(const httplib::Request&, httplib::Response& res) {
    auto manifest = m_manifest->current();
    res.set_content(manifest->gzip, "application/gzip");
}

// Runs before httplib reads a request body, so bodies are judged by their
// headers alone. Game-file paths may hold anything once decoded, so they are
// matched here by prefix instead of by a route pattern.
bool RefServer::pre_route(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Transfer-Encoding")) {
        refuse_and_close(res, 411, "Send the request body with a Content-Length.");
        return true;
    }
    std::uint64_t length = 0;
    if (req.has_header("Content-Length")) {
        auto parsed = core::parse_u64(core::trim(req.get_header_value("Content-Length")));
        if (!parsed) {
            refuse_and_close(res, 400, "Bad request.");
            return true;
        }
        length = *parsed;
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        refuse_and_close(res, 411, "Send the request body with a Content-Length.");
        return true;
    }
    if (length > (takes_body(req) ? max_request_body : 0)) {
        refuse_and_close(res, 413, "Request too large.");
        return true;
    }
    // httplib would answer several ranges of any answer with a multipart
    // body of them all; only stream_file reads the Range header, itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (req.path.compare(0, files_prefix.size(), files_prefix) != 0)
        return false;
    if (req.method == "GET" || req.method == "HEAD")
        serve_game_file(req, req.path.substr(files_prefix.size()), res);
    else
        send_not_found(res);
    return true;
}

void RefServer::serve_game_file(const httplib::Request& req, const std::string& relative,
                                httplib::Response& res) {
    // Only files of the current manifest are served, and only from inside the
    // game folder, whatever links or encoded separators the path contains.
    if (!is_safe_relative_path(relative))
        return send_not_found(res);
    auto manifest = m_manifest->current();
    if (!manifest->find(relative))
        return serve_chunk_index(*manifest, relative, res);
    auto disk_path = resolve_inside(manifest->root, relative);
    // A link retargeted since the scan may lead to a player's settings file.
    if (!disk_path || is_launcher_owned(manifest->root, *disk_path))
        return send_not_found(res);
    auto stamp = stamp_of(*disk_path);
    if (!stamp)
        return send_not_found(res);
    stream_file(req, res, *disk_path, stamp->size);
}

// "{path}.cdx" of a listed file large enough to have one; anything else is not found.
void RefServer::serve_chunk_index(const Manifest& manifest, const std::string& relative,
                                  httplib::Response& res) {
    auto base = indexed_path(relative);
    const ManifestFile* file = base ? manifest.find(*base) : nullptr;
    if (!file || file->size < m_settings.chunk_index_min_size)
        return send_not_found(res);
    auto disk_path = resolve_inside(manifest.root, file->path);
    if (!disk_path || is_launcher_owned(manifest.root, *disk_path))
        return send_not_found(res);
    auto bytes = m_indexes->index_of(*file, *disk_path);
    if (!bytes)
        return send_not_found(res);
    res.status = 200;
    res.set_content(*bytes, "application/octet-stream");
}

void RefServer::serve_signature(const std::optional<std::filesystem::path>& signed_file,
                                httplib::Response& res) {
    if (!signed_file)
        return send_not_found(res);
    std::filesystem::path path = *signed_file;
    path += ".minisig";
    auto text = core::read_file_text(path);
    if (!text)
        return send_not_found(res);
    res.set_content(*text, "text/plain");
}

void RefServer::serve_launcher(LauncherFile* launcher, const httplib::Request& req, httplib::Response& res) {
    if (!launcher)
        return send_not_found(res);
    auto build = launcher->current();
    if (!build)
        return send_not_found(res);
    res.set_header("x-launcher-sha256", build->sha256);
    stream_file(req, res, build->path, build->stamp.size);
}

}  // namespace refserver
