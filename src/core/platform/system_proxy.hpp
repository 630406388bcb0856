#pragma once
// The proxy the system's settings name (on Windows the user's; elsewhere none).
#include <string>
#include <string_view>

namespace core {

// A proxy read from the system's settings, in libcurl's terms.
struct SystemProxy {
    std::string proxy;     // "host:port" or a URL
    std::string no_proxy;  // libcurl's list: comma-separated hosts, domains, CIDR ranges
    bool operator==(const SystemProxy&) const = default;
};

// Windows' proxy lists, as the system settings and WinHTTP give them.
// The entry for `scheme` from "http=a:80;https=b:443" or a plain "a:80" (the
// first of several); empty when none applies.
std::string proxy_list_entry(std::string_view list, std::string_view scheme);
// A bypass list ("*.corp.example;<local>;10.*") as libcurl's no_proxy; what
// libcurl cannot express ("<local>", inner wildcards) is left out.
std::string bypass_to_no_proxy(std::string_view list);

}  // namespace core
