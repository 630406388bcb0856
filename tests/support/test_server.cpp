#include "support/test_server.hpp"

#include <httplib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <stdexcept>

#include "support/temp_dir.hpp"

#if defined(__SANITIZE_THREAD__)
// httplib is a prebuilt, uninstrumented library: ThreadSanitizer cannot see the
// synchronisation inside it and reports races between its own worker threads
// (memcmp on data another worker allocated). Only the library's own calls into the
// sanitizer's interceptors are ignored; instrumented code, handlers included, is
// still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace testsupport {

namespace {

// Compares header names without regard to ASCII letter case, e.g. "range" equals "Range"; strings
// of different lengths never match.
bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A certificate for 127.0.0.1 signed by its own key, made for one server.
struct SelfSigned {
    // Both pointers are freed by the destructor, so a SelfSigned must outlive every use of them.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SelfSigned() {
        // A P-256 elliptic-curve key, which both signs the certificate and is the public key it
        // carries.
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);  // version 3, which carries extensions
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        // Valid from now for 3600 seconds.
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Setting the issuer to the subject makes the certificate self-issued; it is signed with
        // its own key below.
        X509_set_issuer_name(cert, name);
        // Clients match an IP address against the subject alternative name.
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // If the extension cannot be built, the certificate goes out with only the common name.
        if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, san, -1);
            X509_EXTENSION_free(san);
        }
        // Signing comes last because the signature covers every field and extension set above.
        X509_sign(cert, key, EVP_sha256());
    }
    std::string pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        char* data = nullptr;
        // BIO_get_mem_data points into the BIO's buffer without a terminating NUL, so the size is
        // passed explicitly and the text is copied before the BIO is freed.
        long size = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};
#endif

}  // namespace

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequal(h.first, name); });
}

// Returns the first header whose name matches, or an empty string if none does, so an absent
// header and an empty one look the same.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& h : headers)
        if (iequal(h.first, name))
            return h.second;
    return {};
}

// The server is bound and running before the constructor returns, so base_url can be used at once.
TestServer::TestServer(Mode mode, int port) : m_mode(mode) {
    if (mode == Mode::HttpsSelfSigned) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        SelfSigned credentials;
        m_server = std::make_unique<httplib::SSLServer>(credentials.cert, credentials.key);
        // Kept so that a test can tell its client to trust this certificate.
        m_certificate_pem = credentials.pem();
#else
        throw std::runtime_error("this test build has no TLS server (httplib without OpenSSL)");
#endif
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    listen(port);
}

TestServer::TestServer(const std::filesystem::path& certificate_file, const std::filesystem::path& key_file)
    : m_mode(Mode::HttpsSelfSigned) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto server =
        std::make_unique<httplib::SSLServer>(certificate_file.string().c_str(), key_file.string().c_str());
    // is_valid is false when httplib cannot load the certificate or key file.
    if (!server->is_valid())
        throw std::runtime_error("test server cannot use the certificate " + certificate_file.string());
    m_server = std::move(server);
    m_certificate_pem = read_file(certificate_file);
#else
    (void)certificate_file;
    (void)key_file;
    throw std::runtime_error("this test build has no TLS server (httplib without OpenSSL)");
#endif
    listen(0);
}

void TestServer::listen(int port) {
    // Without it, Nagle and delayed acknowledgements add 40 ms to many requests.
    m_server->set_tcp_nodelay(true);
    // One catch-all pattern per method sends every path to dispatch; matching happens in find, not
    // in httplib's router.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    m_server->Get(".*", handler);
    m_server->Post(".*", handler);
    m_server->Put(".*", handler);
    m_server->Delete(".*", handler);
    m_server->Patch(".*", handler);
    m_server->Options(".*", handler);
    // Port 0 takes any free port; a fixed port is used only if binding it succeeds, otherwise
    // m_port stays 0 and the check below throws.
    if (port == 0)
        m_port = m_server->bind_to_any_port("127.0.0.1");
    else if (m_server->bind_to_port("127.0.0.1", port))
        m_port = port;
    if (m_port <= 0)
        throw std::runtime_error("test server cannot bind 127.0.0.1" +
                                 (port == 0 ? std::string() : " port " + std::to_string(port)));
    // listen_after_bind blocks for the server's lifetime, so it runs on its own thread; the loop
    // below keeps the constructor from returning before requests can be served.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
    // Set before stop, so a provider sleeping out chunk_pause sees it within 20 ms and ends its
    // response.
    m_stopping->store(true);
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string TestServer::base_url() const {
    return std::string(m_mode == Mode::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(m_port);
}

void TestServer::on(const std::string& method, const std::string& path, Reply reply) {
    // The Reply is captured once and a copy is returned for each request, so every request gets
    // the same answer.
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void TestServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    // A later registration for the same method and path replaces the earlier one.
    m_routes[{method, path}] = std::move(handler);
}

void TestServer::on_prefix(const std::string& method, const std::string& prefix, Handler handler) {
    std::lock_guard lock(m_mutex);
    // Prefix routes are tried in registration order, so the first matching prefix wins even if a
    // later one is longer.
    m_prefix_routes.push_back({{method, prefix}, std::move(handler)});
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy, so the caller can read it while the server keeps recording.
    return m_requests;
}

std::size_t TestServer::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_mutex);
    // The path is compared as recorded, with percent-encoding kept, so callers must give it in the
    // form the client sent.
    return static_cast<std::size_t>(std::count_if(m_requests.begin(), m_requests.end(), [&](const auto& r) {
        return r.method == method && r.path == path;
    }));
}

void TestServer::clear_requests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

std::optional<Handler> TestServer::find(const std::string& method, const std::string& path) const {
    std::lock_guard lock(m_mutex);
    // The second pass differs only for HEAD, where it retries as GET. Within a pass, exact routes
    // beat prefix routes, and any match for HEAD itself beats the GET fallback. For example, HEAD
    // /a with only a GET /a route is found on the second pass.
    for (const std::string& m : {method, method == "HEAD" ? std::string("GET") : method}) {
        if (auto it = m_routes.find({m, path}); it != m_routes.end())
            return it->second;
        for (const auto& [key, handler] : m_prefix_routes)
            if (key.first == m && path.rfind(key.second, 0) == 0)
                return handler;
    }
    return std::nullopt;
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    // target keeps the query string and the percent-encoding as sent; path is used only when
    // target is empty.
    recorded.path = req.target.empty() ? req.path : req.target;
    // Drop the headers httplib adds itself to describe the connection.
    for (const auto& [name, value] : req.headers)
        if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
            recorded.headers.emplace_back(name, value);
    recorded.body = req.body;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the route lookup, so unrouted requests also show up in requests() and
        // count().
        m_requests.push_back(recorded);
    }

    auto handler = find(req.method, recorded.path);
    if (!handler) {
        res.status = 404;
        res.set_content("{\"error\":\"no route\"}", "application/json");
        return;
    }
    // httplib would cut the body to the request's Range on its own while keeping
    // the scripted status; a scripted reply decides about ranges itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    Reply reply = (*handler)(recorded);
    // The delay runs on the worker thread before anything is written and, unlike chunk_pause, does
    // not check m_stopping.
    if (reply.delay.count() > 0)
        std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);

    if (reply.chunked) {
        // The body moves into a shared_ptr because the provider lambda is called after dispatch
        // has returned, while httplib writes the response.
        auto body = std::make_shared<std::string>(std::move(reply.body));
        // A chunk of 0 means pieces of 65536 bytes.
        std::size_t chunk = reply.chunk ? reply.chunk : 65536;
        res.set_chunked_content_provider(reply.content_type,
                                         [body, chunk](std::size_t offset, httplib::DataSink& sink) {
                                             // offset is the number of bytes sent so far. For a
                                             // 100000-byte body with the default chunk size, the
                                             // provider writes 65536 bytes, then 34464, then calls
                                             // done().
                                             if (offset >= body->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::size_t n = std::min(chunk, body->size() - offset);
                                             return sink.write(body->data() + offset, n);
                                         });
        return;
    }
    // A plain reply sends the whole body with Content-Length and needs no provider.
    if (!reply.drop_after && reply.chunk == 0) {
        res.set_content(reply.body, reply.content_type);
        return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // With drop_after unset, the limit is the full size, so a chunk-only reply streams everything.
    // With drop_after 10 on a 100-byte body, the client is promised 100 bytes and gets 10.
    std::size_t limit = reply.drop_after.value_or(body->size());
    std::size_t chunk = reply.chunk ? reply.chunk : 65536;
    auto pause = reply.chunk_pause;
    res.set_content_provider(
        body->size(), reply.content_type,
        [body, limit, chunk, pause, stopping = m_stopping](std::size_t offset, std::size_t,
                                                           httplib::DataSink& sink) {
            if (offset >= limit)
                return false;  // drops the connection
            // In slices, so that a server paused for an hour still stops at once.
            const auto until = std::chrono::steady_clock::now() + pause;
            // The first piece (offset 0) goes out at once; later pieces wait chunk_pause in steps
            // of at most 20 ms, checking m_stopping at each step.
            while (offset > 0 && std::chrono::steady_clock::now() < until && !stopping->load())
                std::this_thread::sleep_for(
                    std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(20)));
            if (stopping->load())
                return false;
            // Never sends past limit, so the last piece before a drop is shortened: with chunk 64
            // and limit 100, it sends 64 bytes, then 36.
            std::size_t n = std::min(chunk, limit - offset);
            return sink.write(body->data() + offset, n);
        });
}

// The server binds a free port and releases it when destroyed, before the URL is returned, so
// nothing listens there, although another program could take the port later.
std::string unused_local_url() {
    std::string url;
    {
        TestServer server;
        url = server.base_url();
    }
    return url;
}

}  // namespace testsupport
