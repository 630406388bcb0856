#pragma once

// The launcher's HTTP transport: one libcurl easy handle, reused for every request
// of its owner, with the launcher's connection settings.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace core {

struct HttpHeaders {
    std::vector<std::pair<std::string, std::string>> entries;
    // The first header of that name (names compared ignoring ASCII case).
    std::optional<std::string> get(std::string_view name) const;
};

struct HttpResponseHead {
    std::uint16_t status = 0;
    // Of the final response, after redirects: only those the launcher reads
    // (Content-Length, Content-Range, Content-Type, Content-Encoding, Location,
    // Retry-After, X-Launcher-Sha256).
    HttpHeaders headers;
    // The protocol's major version: 1 for HTTP/1.x, 2 for HTTP/2 (streams of a
    // shared connection), 0 when not known.
    std::uint8_t http_major = 0;

    // The announced body length: a Content-Length of decimal digits (optionally
    // after one "+"), else absent.
    std::optional<std::uint64_t> content_length() const;
};

// All header lines of one request's responses together (redirects, interim
// responses and trailers included), each also charged what the client keeps of
// it. Real servers send a few KiB; a server whose headers never end fails with
// LauncherError::Network once past this.
inline constexpr std::size_t max_response_header_bytes = 262'144;
// The same for each of a batch's many requests in flight together, so that
// hundreds of streams of tiny headers stay within a few MiB.
inline constexpr std::size_t max_batch_header_bytes = 32'768;

enum class HttpMethod { Get, Post, Head };

// How long a request may take. JSON requests are bounded as a whole; streamed
// bodies (manifest, game files, launcher builds) only fail when they stall, so a
// large file on a slow line can still arrive.
enum class TimeoutKind { Total, Stall };

struct HttpTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{90'000};
    std::chrono::milliseconds stall{90'000};
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // POST only; absent sends no bytes and no Content-Type
    TimeoutKind timeout = TimeoutKind::Total;
    // Bodies of game files and launcher builds draw on the launcher's download
    // limit. A set `cancel` ends a wait for it at once and the transfer within
    // about a second, stalled or not, with LauncherError::Cancelled.
    bool limited = false;
    const std::atomic<bool>* cancel = nullptr;
};

// Called once with the final response's status and headers, as soon as its
// headers are complete. Returning false ends the transfer without reading the
// body; perform still succeeds.
using HeadCallback = std::function<bool(const HttpResponseHead&)>;
// Called with each piece of the body as it arrives. Returning false aborts the
// transfer; perform then fails and the caller reports its own reason.
using ChunkCallback = std::function<bool(std::string_view)>;

class HttpAgent {
  public:
    explicit HttpAgent(HttpTimeouts timeouts = {});
    ~HttpAgent();
    HttpAgent(HttpAgent&&) noexcept;
    HttpAgent& operator=(HttpAgent&&) noexcept;
    HttpAgent(const HttpAgent&) = delete;
    HttpAgent& operator=(const HttpAgent&) = delete;

    // Any status is a response. A request that cannot be sent, gets no response,
    // times out or breaks off is LauncherError::Network with the transport's text.
    // Header values with control characters are refused before anything is sent.
    Result<HttpResponseHead> perform(const HttpRequest& request, const HeadCallback& on_head = {},
                                     const ChunkCallback& on_chunk = {});

    const HttpTimeouts& timeouts() const { return m_timeouts; }

    // Verifies servers against these PEM certificates as well as the system's,
    // for servers with a certificate of their own making (the tests' servers).
    void trust_certificates(std::string pem) { m_trusted_pem = std::move(pem); }
    const std::optional<std::string>& trusted_certificates() const { return m_trusted_pem; }

  private:
    struct Handle;
    std::unique_ptr<Handle> m_handle;
    HttpTimeouts m_timeouts;
    std::optional<std::string> m_trusted_pem;
};

// True when every byte may stand in an HTTP header value (no CR, LF, NUL or other
// control character except tab).
bool is_valid_header_value(std::string_view value);

// The HTTP library and its TLS and HTTP/2 parts with their versions, for reports.
std::string http_library_version();

}  // namespace core
