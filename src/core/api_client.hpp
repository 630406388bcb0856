#pragma once

// One client per task: the configured server URL, normalised once, and the HTTP
// agent with the launcher's connection settings.
#include <string>
#include <string_view>

#include "core/http.hpp"

namespace core {

class ApiClient {
public:
    // Trims white space and every trailing "/"; no other check (a bad URL fails
    // with a network error on the first request).
    static ApiClient create(std::string_view server_url, HttpTimeouts timeouts = {});

    const std::string& base_url() const { return m_base_url; }
    // Streamed downloads (manifest, game files, launcher builds) use the agent directly.
    HttpAgent& agent() { return m_agent; }

private:
    ApiClient(std::string base_url, HttpTimeouts timeouts) : m_base_url(std::move(base_url)), m_agent(timeouts) {}

    std::string m_base_url;
    HttpAgent m_agent;
};

}  // namespace core
