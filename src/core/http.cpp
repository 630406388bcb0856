#include "core/http.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "core/platform.hpp"
#include "core/proxy.hpp"
#include "core/rate_limiter.hpp"
#include "core/text.hpp"

namespace core {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct Transfer {
    CURL* curl = nullptr;
    HttpResponseHead head;
    bool head_delivered = false;
    bool stopped_by_head = false;
    bool aborted_by_chunk = false;
    bool headers_too_large = false;
    std::size_t header_bytes = 0;
    const HttpRequest* request = nullptr;
    const HeadCallback* on_head = nullptr;
    const ChunkCallback* on_chunk = nullptr;

    // Returns false when the caller wants no body.
    bool deliver_head() {
        if (head_delivered)
            return !stopped_by_head;
        head_delivered = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        head.status = static_cast<std::uint16_t>(code);
        if (*on_head && !(*on_head)(head))
            stopped_by_head = true;
        return !stopped_by_head;
    }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Counted by this client itself: not every libcurl build bounds them.
    if (line.size() > max_response_header_bytes - t->header_bytes) {
        t->headers_too_large = true;
        return 0;
    }
    t->header_bytes += line.size();
    // A status line starts a new response (after a redirect or an interim 1xx).
    if (line.rfind("HTTP/", 0) == 0) {
        t->head.headers.entries.clear();
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        // The end of a response's headers. The caller learns the status here, not
        // at the first body byte, so a body that breaks off before its first byte
        // still counts as a response. Interim responses and redirects that will be
        // followed are not the final response.
        if (t->head_delivered)
            return line.size();  // the blank line after trailers
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        const auto location = t->head.headers.get("location");
        if (code < 200 || (code >= 300 && code <= 399 && location && !location->empty()))
            return line.size();
        return t->deliver_head() ? line.size() : 0;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        t->head.headers.entries.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return line.size();
}

std::size_t write_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!t->deliver_head())
        return CURL_WRITEFUNC_ERROR;
    // Waiting here holds the connection's reading, so the sender slows down too.
    if (t->request->limited)
        download_limiter().take(n, t->request->cancel);
    if (*t->on_chunk && !(*t->on_chunk)(std::string_view(data, n))) {
        t->aborted_by_chunk = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Routes libcurl's diagnostics to the logger at debug level. Request bodies and
// response bodies are never logged (they carry passwords and tokens), and the
// Authorization header is masked.
int debug_cb(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
        return 0;
    std::string_view text(data, size);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (type == CURLINFO_HEADER_OUT && line.size() >= 14 &&
            iequals_ascii(line.substr(0, 14), "authorization:")) {
            spdlog::debug("http > Authorization: [hidden]");
            continue;
        }
        const char* dir = type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "";
        spdlog::debug("http {}{}", dir, decode_utf8_lossy(line));
    }
    return 0;
}

}  // namespace

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& [key, value] : entries)
        if (iequals_ascii(key, name))
            return value;
    return std::nullopt;
}

std::optional<std::uint64_t> HttpResponseHead::content_length() const {
    auto value = headers.get("content-length");
    if (!value)
        return std::nullopt;
    return parse_u64(*value);
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

struct HttpAgent::Handle {
    CURL* curl = nullptr;
    Handle() {
        global_init();
        curl = curl_easy_init();
    }
    ~Handle() {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpAgent::HttpAgent(HttpTimeouts timeouts) : m_handle(std::make_unique<Handle>()), m_timeouts(timeouts) {}
HttpAgent::~HttpAgent() = default;
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;

Result<HttpResponseHead> HttpAgent::perform(const HttpRequest& request, const HeadCallback& on_head,
                                            const ChunkCallback& on_chunk) {
    if (!m_handle || !m_handle->curl)
        return fail(LauncherError::network("cannot initialise the HTTP client"));
    for (const auto& [name, value] : request.headers)
        if (!is_valid_header_value(name) || !is_valid_header_value(value))
            return fail(LauncherError::network("invalid HTTP header value"));

    CURL* curl = m_handle->curl;
    // Reset options but keep the handle's connection cache for the next request.
    curl_easy_reset(curl);
#ifdef _WIN32
    // Schannel fails a request when the certificate's revocation cannot be
    // checked at all (HTTPS-scanning antivirus, company firewalls, captive
    // portals); a certificate known to be revoked is still refused.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif

    Transfer t;
    t.curl = curl;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    t.request = &request;

    CurlList headers;
    for (const auto& [name, value] : request.headers)
        headers.add(name + ": " + value);
    // libcurl would add these on its own for a POST.
    headers.add("Expect:");
    if (request.method == HttpMethod::Post && !request.body)
        headers.add("Content-Type:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Nothing here turns libcurl's reading of the proxy variables off; this only
    // adds what it leaves out (see proxy.hpp).
    if (auto proxy = choose_proxy(request.url, environment_variable, platform::system_proxy)) {
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy->proxy.c_str());
        if (proxy->no_proxy)
            curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy->no_proxy->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may lead from http to https but never back: a request that
    // started encrypted (a sign-in with its password) stays encrypted.
    const bool encrypted = request.url.size() >= 8 && iequals_ascii(request.url.substr(0, 8), "https://");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, encrypted ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_trusted_pem) {
        curl_blob blob{m_trusted_pem->data(), m_trusted_pem->size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count()));
    if (request.timeout == TimeoutKind::Total) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeouts.total.count()));
    } else {
        // Fails when less than one byte per second arrives over the whole stall
        // window.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<std::int64_t>(1, m_timeouts.stall.count() / 1000)));
    }
    // Bodies arrive in pieces of up to 64 KiB (libcurl's default is 16 KiB), so
    // streamed downloads make fewer writes and hash calls.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (spdlog::should_log(spdlog::level::debug)) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, debug_cb);
    }
    switch (request.method) {
        case HttpMethod::Get:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Head:
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            break;
        case HttpMethod::Post:
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body ? request.body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
            break;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    if (rc == CURLE_WRITE_ERROR && t.stopped_by_head)
        return t.head;
    if (rc != CURLE_OK) {
        if (t.headers_too_large)
            return fail(LauncherError::network("response headers larger than " +
                                               std::to_string(max_response_header_bytes) + " bytes"));
        if (t.aborted_by_chunk)
            return fail(LauncherError::network("transfer aborted"));
        std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
        return fail(LauncherError::network(text));
    }
    t.deliver_head();  // bodies of zero bytes never reach the write callback
    return t.head;
}

}  // namespace core
