#pragma once

// One client per task: the configured server URL, normalised once, and the HTTP
// agent with the launcher's connection settings. The JSON endpoints go through
// get / post_json / post_empty, which share one response rule.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/json_decode.hpp"
#include "core/net/http.hpp"

namespace core {

// The body a server may send with an error status.
struct ApiErrorBody {
    std::optional<std::string> error;

    static const JsonMembers& json_members();
};

// A response of a JSON endpoint, its body read whole.
struct ApiResponse {
    std::uint16_t status = 0;
    std::string body;
};

// JSON replies are small; anything larger is refused rather than held in memory.
inline constexpr std::size_t max_json_body_bytes = 10'485'760;

// The message of an error response: the server's `error` text when the body is an
// ApiErrorBody that has one (uncut), else the first 200 characters of the body
// read as UTF-8 with invalid sequences replaced. Nothing is trimmed.
std::string server_error_message(std::string_view body);

class ApiClient {
  public:
    // Trims white space and every trailing "/"; no other check (a bad URL fails
    // with a network error on the first request). Once `cancel` is set, the
    // JSON requests end within about a second with LauncherError::Cancelled.
    static ApiClient create(std::string_view server_url, HttpTimeouts timeouts = {},
                            const std::atomic<bool>* cancel = nullptr);

    const std::string& base_url() const { return m_base_url; }
    // Streamed downloads (manifest, game files, launcher builds) use the agent directly.
    HttpAgent& agent() { return m_agent; }
    const HttpAgent& agent() const { return m_agent; }

    // The token, when given, goes only into "Authorization: Bearer <token>",
    // exactly as stored. A token that cannot stand in a header fails as a network
    // error before anything is sent.
    template <class T>
    Result<T> get(std::string_view path, std::optional<std::string_view> token = std::nullopt) {
        return exchange(HttpMethod::Get, path, token, std::nullopt).and_then(read_json_response<T>);
    }

    // POST with the body as compact JSON and "Content-Type: application/json".
    template <class T>
    Result<T> post_json(std::string_view path, const nlohmann::ordered_json& body) {
        auto text = encode_json_compact(body);
        if (!text)
            return fail(std::move(text.error()));
        return exchange(HttpMethod::Post, path, std::nullopt, std::move(*text))
            .and_then(read_json_response<T>);
    }

    // POST with the token, no body bytes and no Content-Type.
    template <class T>
    Result<T> post_empty(std::string_view path, std::string_view token) {
        return exchange(HttpMethod::Post, path, token, std::nullopt).and_then(read_json_response<T>);
    }

    // The status decides before the body does: outside 200–299 is a server error
    // carrying the server's message, otherwise the body must decode as T.
    template <class T>
    static Result<T> read_json_response(const ApiResponse& response) {
        if (response.status < 200 || response.status > 299)
            return fail(LauncherError::server(response.status, server_error_message(response.body)));
        return decode_json<T>(response.body);
    }

  private:
    ApiClient(std::string base_url, HttpTimeouts timeouts, const std::atomic<bool>* cancel)
        : m_base_url(std::move(base_url)), m_agent(timeouts), m_cancel(cancel) {}

    // Sends one request bounded by the overall time-out and reads the whole body
    // (at most max_json_body_bytes) before anyone looks at the status. Failing to
    // send or to read is a network error.
    Result<ApiResponse> exchange(HttpMethod method, std::string_view path,
                                 std::optional<std::string_view> token, std::optional<std::string> json_body);

    std::string m_base_url;
    HttpAgent m_agent;
    const std::atomic<bool>* m_cancel = nullptr;
};

}  // namespace core
