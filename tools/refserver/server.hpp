#pragma once

// The reference server: the launcher API, the manifest, game files and the
// launcher download, over HTTP or HTTPS.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "refserver/chunk_indexes.hpp"
#include "refserver/expected.hpp"
#include "refserver/launcher_file.hpp"
#include "refserver/settings.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace refserver {

class AccountStore;
class ManifestStore;
class NewsSource;
class SignInThrottle;

class RefServer {
  public:
    // Opens the database, builds the manifest, binds the address and starts
    // serving on a thread of its own; returns once requests are accepted.
    static Expected<std::unique_ptr<RefServer>> start(ServerSettings settings);
    ~RefServer();
    RefServer(const RefServer&) = delete;
    RefServer& operator=(const RefServer&) = delete;

    // The bound port (the chosen one when the settings asked for 0).
    int port() const { return m_port; }
    // "http://ADDRESS:PORT" or "https://…".
    std::string base_url() const;
    // Stops accepting and waits for the serving thread; also done on destruction.
    void stop();
    // Blocks until the server stops.
    void wait();

  private:
    explicit RefServer(ServerSettings settings);
    void install_routes();
    // One member per route.
    void serve_status(const httplib::Request& req, httplib::Response& res);
    void serve_news(const httplib::Request& req, httplib::Response& res);
    void serve_register(const httplib::Request& req, httplib::Response& res);
    void serve_login(const httplib::Request& req, httplib::Response& res);
    void serve_logout(const httplib::Request& req, httplib::Response& res);
    void serve_me(const httplib::Request& req, httplib::Response& res);
    void serve_game_session(const httplib::Request& req, httplib::Response& res);
    void serve_manifest(const httplib::Request& req, httplib::Response& res);
    // Body limits and game files, before httplib routes (and reads) a request.
    // True when the request was answered here.
    bool pre_route(const httplib::Request& req, httplib::Response& res);
    void serve_game_file(const httplib::Request& req, const std::string& relative, httplib::Response& res);
    void serve_chunk_index(const Manifest& manifest, const std::string& relative, httplib::Response& res);
    // The build of one platform (none: 404) with its digest header.
    void serve_launcher(LauncherFile* launcher, const httplib::Request& req, httplib::Response& res);
    // "{file}.minisig", read afresh for each request so that re-signing needs no restart.
    void serve_signature(const std::optional<std::filesystem::path>& signed_file, httplib::Response& res);
    // The signed-in account of a request, or the refusal to send.
    struct Caller;
    std::optional<Caller> authenticate(const httplib::Request& req, httplib::Response& res);
    // The peer address, or the one a trusted front server passed on.
    std::string client_address(const httplib::Request& req) const;

    ServerSettings m_settings;
    std::chrono::steady_clock::time_point m_started;
    std::unique_ptr<AccountStore> m_accounts;
    std::unique_ptr<ManifestStore> m_manifest;
    std::unique_ptr<ChunkIndexCache> m_indexes = std::make_unique<ChunkIndexCache>();
    std::unique_ptr<NewsSource> m_news;
    // By LauncherPlatform; empty where no build was given.
    std::array<std::unique_ptr<LauncherFile>, launcher_platform_count> m_launchers;
    std::unique_ptr<SignInThrottle> m_throttle;
    std::unique_ptr<httplib::Server> m_http;
    std::thread m_thread;
    std::atomic<bool> m_listen_ended{false};
    int m_port = 0;
};

}  // namespace refserver
