#pragma once

// A scripted HTTP(S) server on 127.0.0.1 for tests: each test says what every
// route answers, and the server records every request it received.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

struct RecordedRequest {
    std::string method;  // "GET", "POST", "HEAD", …
    std::string path;    // as sent, percent-encoding kept
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header lookup ignores the name's letter case.
    bool has_header(const std::string& name) const;
    std::string header(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};  // before the status line is sent
    // Sends only this many body bytes (after announcing the full length), then
    // closes the connection: a dropped transfer.
    std::optional<std::size_t> drop_after;
    // Streams the body in pieces of `chunk` bytes with a pause between them.
    std::size_t chunk = 0;
    std::chrono::milliseconds chunk_pause{0};  // any length: the server's end cuts it short
    // Sends the body with chunked transfer coding: no Content-Length is
    // announced, unless `headers` name one (which the client then ignores).
    bool chunked = false;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Tests that need the HTTPS server start with this: the Windows test build has
// no TLS server (its httplib is built without OpenSSL), so they are skipped there.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#define QV_REQUIRE_TLS_SERVER() (void)0
#else
#define QV_REQUIRE_TLS_SERVER() GTEST_SKIP() << "no TLS server in this build (httplib without OpenSSL)"
#endif

class TestServer {
  public:
    enum class Mode { Http, HttpsSelfSigned };
    // Port 0: any free one. A fixed port serves an address compiled into the build.
    explicit TestServer(Mode mode = Mode::Http, int port = 0);
    // HTTPS with the certificate (chain) and key in these PEM files, for example a
    // server certificate that a private CA signed.
    TestServer(const std::filesystem::path& certificate_file, const std::filesystem::path& key_file);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:PORT" (or https).
    std::string base_url() const;
    int port() const { return m_port; }
    // The throw-away certificate of an HTTPS server (PEM), for a client that is
    // told to trust it; empty for plain HTTP.
    const std::string& certificate_pem() const { return m_certificate_pem; }

    // Exact method and path (HEAD falls back to the GET route; unknown routes give 404).
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Routes whose path starts with `prefix`.
    void on_prefix(const std::string& method, const std::string& prefix, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

  private:
    void listen(int port);
    void dispatch(const httplib::Request& req, httplib::Response& res);
    std::optional<Handler> find(const std::string& method, const std::string& path) const;

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    Mode m_mode;
    std::string m_certificate_pem;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> m_prefix_routes;
    std::vector<RecordedRequest> m_requests;
    // Set as the server is destroyed: paused replies stop waiting.
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
};

// "http://127.0.0.1:PORT" for a port that was free a moment ago: nothing listens there.
std::string unused_local_url();

}  // namespace testsupport
