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

namespace core {

// A proxy read from the system's settings, in libcurl's terms.
struct SystemProxy {
    std::string proxy;     // "host:port" or a URL
    std::string no_proxy;  // libcurl's list: comma-separated hosts, domains, CIDR ranges
    bool operator==(const SystemProxy&) const = default;
};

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

// Windows' proxy lists, as the system settings and WinHTTP give them.
// The entry for `scheme` from "http=a:80;https=b:443" or a plain "a:80" (the
// first of several); empty when none applies.
std::string proxy_list_entry(std::string_view list, std::string_view scheme);
// A bypass list ("*.corp.example;<local>;10.*") as libcurl's no_proxy; what
// libcurl cannot express ("<local>", inner wildcards) is left out.
std::string bypass_to_no_proxy(std::string_view list);

}  // namespace core
