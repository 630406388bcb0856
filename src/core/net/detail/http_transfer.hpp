#pragma once

// What the single-request agent and the batch of many requests share: the state
// of one transfer on a libcurl easy handle, its callbacks, the launcher's
// connection settings and how a finished transfer becomes a result.
#include <curl/curl.h>

#include <optional>
#include <string>

#include "core/net/detail/curl_global.hpp"
#include "core/net/http.hpp"

namespace core::http_detail {

struct CurlList {
    curl_slist* list = nullptr;
    CurlList() = default;
    CurlList(const CurlList&) = delete;
    CurlList& operator=(const CurlList&) = delete;
    ~CurlList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
    void clear() {
        curl_slist_free_all(list);
        list = nullptr;
    }
};

struct Transfer {
    CURL* curl = nullptr;
    HttpResponseHead head;
    bool head_delivered = false;
    bool stopped_by_head = false;
    bool aborted_by_chunk = false;
    bool headers_too_large = false;
    bool cancelled = false;  // the request's cancel flag ended it
    std::size_t header_bytes = 0;  // what the response's headers cost so far
    std::size_t header_limit = max_response_header_bytes;
    const HttpRequest* request = nullptr;
    const HeadCallback* on_head = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    CurlList header_lines;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Returns false when the caller wants no body.
    bool deliver_head();
    // False once the headers cost more than the limit.
    bool charge_header(std::size_t cost);
};

// Header values with control characters are refused before anything is sent.
Result<void> check_headers(const HttpRequest& request);

// Resets `curl` and sets it up for `request` with the launcher's settings, its
// callbacks reporting to `t` (which must outlive the transfer).
void configure(CURL* curl, const HttpRequest& request, Transfer& t, const HttpTimeouts& timeouts,
               const std::optional<std::string>& trusted_pem);

// The result of a transfer that libcurl ended with `rc`.
Result<HttpResponseHead> finish(CURLcode rc, Transfer& t);

}  // namespace core::http_detail
