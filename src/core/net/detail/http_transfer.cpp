#include "core/net/detail/http_transfer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "core/base/text.hpp"
#include "core/net/ca_trust.hpp"
#include "core/net/proxy.hpp"
#include "core/net/rate_limiter.hpp"
#include "core/platform/platform.hpp"

namespace core::http_detail {

bool Transfer::charge_header(std::size_t cost) {
    if (cost > header_limit - header_bytes) {
        headers_too_large = true;
        return false;
    }
    header_bytes += cost;
    return true;
}

bool Transfer::deliver_head() {
    if (head_delivered)
        return !stopped_by_head;
    head_delivered = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<std::uint16_t>(code);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    head.http_major = version >= CURL_HTTP_VERSION_3     ? 3
                      : version >= CURL_HTTP_VERSION_2_0 ? 2
                                                         : version != 0;
    if (*on_head && !(*on_head)(head))
        stopped_by_head = true;
    return !stopped_by_head;
}

namespace {

// Only the headers something in the launcher reads are kept; the rest are
// counted and dropped, so thousands of tiny headers (cheap for a server to send
// compressed) cost no memory beyond the cap.
constexpr std::string_view kept_headers[] = {"content-length",   "content-range", "content-type",
                                             "content-encoding", "location",      "x-launcher-sha256",
                                             "retry-after"};
constexpr std::size_t kept_header_cost = sizeof(std::pair<std::string, std::string>);
// libcurl records every header line of a response (its header API) until the
// transfer ends: about this much each, measured with heaptrack.
constexpr std::size_t libcurl_header_cost = 80;

bool is_kept_header(std::string_view name) {
    return std::any_of(std::begin(kept_headers), std::end(kept_headers),
                       [&](std::string_view kept) { return iequals_ascii(name, kept); });
}

std::size_t header_cb(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    // Counted by this client itself: not every libcurl build bounds them. Each
    // line is charged what libcurl keeps of it until the transfer ends, too.
    if (!t->charge_header(line.size() + libcurl_header_cost))
        return 0;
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
    if (colon != std::string_view::npos && is_kept_header(line.substr(0, colon))) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // A kept header costs its record as well as its bytes.
        if (!t->charge_header(kept_header_cost))
            return 0;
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

// libcurl calls this at least once a second even while nothing arrives, so a
// stalled transfer sees Cancel as soon as a moving one does.
int progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

// The name of a request header that carries credentials, as sent.
std::optional<std::string_view> credential_header(std::string_view line) {
    for (std::string_view name : {"Authorization", "Proxy-Authorization"})
        if (line.size() > name.size() && line[name.size()] == ':' &&
            iequals_ascii(line.substr(0, name.size()), name))
            return line.substr(0, name.size());
    return std::nullopt;
}

// Routes libcurl's diagnostics to the logger at debug level. Request bodies and
// response bodies are never logged (they carry passwords and tokens), and both
// authorization headers and the passwords of proxy addresses are masked.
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
        if (type == CURLINFO_HEADER_OUT) {
            if (auto name = credential_header(line)) {
                spdlog::debug("http > {}: [hidden]", *name);
                continue;
            }
        }
        const char* dir = type == CURLINFO_HEADER_OUT ? "> " : type == CURLINFO_HEADER_IN ? "< " : "";
        // libcurl names the proxy it takes from the environment, password and all.
        spdlog::debug("http {}{}", dir, hide_url_passwords(decode_utf8_lossy(line)));
    }
    return 0;
}

}  // namespace

Result<void> check_headers(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers)
        if (!is_valid_header_value(name) || !is_valid_header_value(value))
            return fail(LauncherError::network("invalid HTTP header value"));
    return {};
}

namespace {

// Where and how to connect: proxy, protocols, certificates, time-outs.
void set_connection_options(CURL* curl, const HttpRequest& request, const HttpTimeouts& timeouts,
                            const std::optional<std::string>& trusted_pem) {
#ifdef _WIN32
    // Schannel fails a request when the certificate's revocation cannot be
    // checked at all (HTTPS-scanning antivirus, company firewalls, captive
    // portals); a certificate known to be revoked is still refused.
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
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
    const bool encrypted = is_https_url(request.url);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, encrypted ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's store always counts; the build's extra CA and the agent's
    // certificates come on top of it (ca_trust.hpp: how per TLS back end).
    if (auto cas = request_ca_blob(trusted_pem)) {
        curl_blob blob{const_cast<char*>(cas->data()), cas->size(), CURL_BLOB_COPY};
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    if (request.timeout == TimeoutKind::Total) {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    } else {
        // Fails when less than one byte per second arrives over the whole stall
        // window.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<std::int64_t>(1, timeouts.stall.count() / 1000)));
    }
}

// What to send and where the answer goes.
void set_request_options(CURL* curl, const HttpRequest& request, Transfer& t) {
    t.header_lines.clear();
    for (const auto& [name, value] : request.headers)
        t.header_lines.add(name + ": " + value);
    // libcurl would add these on its own for a POST.
    t.header_lines.add("Expect:");
    if (request.method == HttpMethod::Post && !request.body)
        t.header_lines.add("Content-Type:");
    // Bodies arrive in pieces of up to 64 KiB (libcurl's default is 16 KiB), so
    // streamed downloads make fewer writes and hash calls.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 65536L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.header_lines.list);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    // A proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_buffer);
    if (request.cancel) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    }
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
}

}  // namespace

void configure(CURL* curl, const HttpRequest& request, Transfer& t, const HttpTimeouts& timeouts,
               const std::optional<std::string>& trusted_pem) {
    // Resets options but keeps the handle's connection cache for the next request.
    curl_easy_reset(curl);
    t.curl = curl;
    t.request = &request;
    t.error_buffer[0] = '\0';
    set_connection_options(curl, request, timeouts, trusted_pem);
    set_request_options(curl, request, t);
}

Result<HttpResponseHead> finish(CURLcode rc, Transfer& t) {
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(t.curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc == CURLE_WRITE_ERROR && t.stopped_by_head)
        return t.head;
    if (rc != CURLE_OK) {
        if (t.cancelled)
            return fail(LauncherError::cancelled());
        if (t.headers_too_large)
            return fail(LauncherError::network("response headers larger than " +
                                               std::to_string(t.header_limit) + " bytes"));
        if (t.aborted_by_chunk)
            return fail(LauncherError::network("transfer aborted"));
        std::string text = t.error_buffer[0] ? t.error_buffer : curl_easy_strerror(rc);
        return fail(LauncherError::network(text));
    }
    t.deliver_head();  // bodies of zero bytes never reach the write callback
    return t.head;
}

}  // namespace core::http_detail
