/*
 * Turns one JSON-endpoint call into an HTTP request on the normalised base URL and reads the whole
 * reply, success or not, into an ApiResponse; read_json_response then judges status and body.
 * server_error_message picks the text reported for a failed status.
 */
#include "core/server/api_client.hpp"

#include "core/base/text.hpp"
#include "core/net/http_body.hpp"

namespace core {

const JsonMembers& ApiErrorBody::json_members() {
    static const JsonMembers members{json_member<&ApiErrorBody::error>("error")};
    return members;
}

std::string server_error_message(std::string_view body) {
    // A body that is not JSON, or decodes without an error member, falls through to the raw text.
    if (auto decoded = decode_json<ApiErrorBody>(body); decoded && decoded->error)
        return std::move(*decoded->error);
    std::string text = decode_utf8_lossy(body);
    // Resizing to the byte length of the first 200 scalars cuts at a character boundary, never
    // inside a multi-byte sequence.
    text.resize(first_scalars(text, 200).size());
    return text;
}

ApiClient ApiClient::create(std::string_view server_url, HttpTimeouts timeouts,
                            const std::atomic<bool>* cancel) {
    std::string_view url = trim(server_url);
    while (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return ApiClient(std::string(url), timeouts, cancel);
}

Result<ApiResponse> ApiClient::exchange(HttpMethod method, std::string_view path,
                                        std::optional<std::string_view> token,
                                        std::optional<std::string> json_body) {
    HttpRequest request;
    request.method = method;
    request.url = m_base_url;
    // The path is appended as given, with no separator added.
    request.url += path;
    request.timeout = TimeoutKind::Total;
    request.cancel = m_cancel;
    if (token)
        request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(json_body);
    }

    // Error statuses carry the server's reason in their body, so every body is read.
    auto body =
        read_capped_body(nullptr, m_agent, std::move(request),
                         {.bytes = max_json_body_bytes,
                          .too_large = LauncherError::network("response body larger than " +
                                                              std::to_string(max_json_body_bytes) + " bytes"),
                          .broken = BrokenBody::Transport});
    // A capped or broken body fails here before any status is looked at.
    if (!body)
        return fail(std::move(body.error()));
    return ApiResponse{body->status, std::move(body->bytes)};
}

}  // namespace core
