/*
 * Decides whether a request must set a proxy itself. Any variable that the code lets libcurl
 * handle leads to no choice. Uppercase HTTP_PROXY is passed on for non-HTTPS URLs. Otherwise the
 * system lookup's proxy is used, with its bypass list only when the environment gives none.
 */
#include "core/net/proxy.hpp"

#include <cstdlib>

#include "core/base/text.hpp"

namespace core {

namespace {

bool has(const EnvLookup& env, const char* lower, const char* upper) {
    return env(lower) || (upper && env(upper));
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

std::optional<ProxyChoice> choose_proxy(std::string_view url, const EnvLookup& env,
                                        const SystemProxyLookup& system) {
    const bool https = is_https_url(url);
    if (has(env, "all_proxy", "ALL_PROXY"))
        return std::nullopt;
    if (https && has(env, "https_proxy", "HTTPS_PROXY"))
        return std::nullopt;
    if (!https) {
        // Lowercase http_proxy is checked first, so when both spellings are set the choice is left
        // to libcurl.
        if (env("http_proxy"))
            return std::nullopt;
        if (auto upper = env("HTTP_PROXY"))
            return ProxyChoice{*upper, std::nullopt};  // libcurl still applies no_proxy to it
    }
    if (!system)
        return std::nullopt;
    auto found = system(url);
    // An empty system proxy counts as none.
    if (!found || found->proxy.empty())
        return std::nullopt;
    ProxyChoice choice{found->proxy, std::nullopt};
    if (!has(env, "no_proxy", "NO_PROXY") && !found->no_proxy.empty())
        choice.no_proxy = found->no_proxy;
    return choice;
}

}  // namespace core
