/*
 * Implements the single-handle HTTP agent. Each HttpAgent makes one easy handle when it is
 * constructed, and every perform call reuses it. A call checks the request's headers, points a
 * per-call transfer record at the caller's callbacks, configures the handle, runs the transfer
 * synchronously, and lets http_detail::finish turn the outcome into a result.
 */
#include "core/net/http.hpp"

#include "core/base/text.hpp"
#include "core/net/detail/http_transfer.hpp"

namespace core {

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    // This is a linear scan in insertion order, so when a name appears more than once the earliest
    // entry wins.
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
        http_detail::global_init();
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
    // A failed curl_easy_init leaves curl null rather than throwing, and a moved-from agent has no
    // handle at all. Both cases are reported here, on each call.
    if (!m_handle || !m_handle->curl)
        return fail(LauncherError::network("cannot initialise the HTTP client"));
    if (auto checked = http_detail::check_headers(request); !checked)
        return fail(checked.error());
    http_detail::Transfer t;
    // t lives only for this call, so these pointers to the caller's callbacks stay valid for the
    // whole transfer.
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    http_detail::configure(m_handle->curl, request, t, m_timeouts, m_trusted_pem);
    return http_detail::finish(curl_easy_perform(m_handle->curl), t);
}

std::string http_library_version() {
    return curl_version();
}

}  // namespace core
