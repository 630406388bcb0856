#pragma once

// Which proxy a request goes through. libcurl reads https_proxy, all_proxy,
// no_proxy (each also in capitals) and http_proxy from the environment by
// itself; it leaves out HTTP_PROXY in capitals (a CGI program would get it from
// a request header) and knows nothing of the system settings on Windows. A
// desktop program has neither concern, so those two are filled in here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/system_proxy.hpp"

namespace core {

// What a request sets itself; absent: libcurl's own reading of the environment decides.
struct ProxyChoice {
    std::string proxy;
    std::optional<std::string> no_proxy;  // set only when the environment has none
    bool operator==(const ProxyChoice&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using SystemProxyLookup = std::function<std::optional<SystemProxy>(std::string_view url)>;

// The process environment; an empty variable counts as unset.
std::optional<std::string> environment_variable(const char* name);

std::optional<ProxyChoice> choose_proxy(std::string_view url, const EnvLookup& env,
                                        const SystemProxyLookup& system);

}  // namespace core
