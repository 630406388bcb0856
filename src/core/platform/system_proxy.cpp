/*
 * Turns Windows' proxy setting strings into libcurl's terms. split_list cuts a list into items,
 * and both public functions walk those items. proxy_list_entry picks the proxy for one scheme.
 * bypass_to_no_proxy rewrites a bypass list as libcurl's comma-separated no_proxy, and
 * octet_wildcard_as_range turns trailing-octet wildcards into CIDR ranges.
 */
#include "core/platform/system_proxy.hpp"

#include <vector>

#include "core/base/text.hpp"

namespace core {

namespace {

// Separators are ';' and whitespace; empty items such as those from ";;" or "a; b" are dropped.
// The loop runs to i == size so the last item is flushed. The views point into `list`, so it must
// outlive the result.
std::vector<std::string_view> split_list(std::string_view list) {
    std::vector<std::string_view> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ';' || list[i] == ' ' || list[i] == '\t' || list[i] == '\r' ||
            list[i] == '\n') {
            if (i > start)
                items.push_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    return items;
}

// "10.*", "192.168.*" as a CIDR range; empty for anything else.
std::string octet_wildcard_as_range(std::string_view item) {
    if (item.size() < 3 || item.substr(item.size() - 2) != ".*")
        return {};
    std::string_view prefix = item.substr(0, item.size() - 2);
    std::vector<std::string_view> octets;
    // Cuts the prefix at dots; with npos as its length, substr takes the rest. "192.168" gives
    // "192" and "168".
    for (std::size_t start = 0;;) {
        std::size_t dot = prefix.find('.', start);
        octets.push_back(prefix.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // Four octets before ".*" would leave no wildcard bits, so "10.1.2.3.*" gives empty.
    if (octets.size() > 3)
        return {};
    std::string range;
    for (std::string_view octet : octets) {
        auto value = parse_u64(octet);
        if (!value || *value > 255)
            return {};
        range += std::string(octet) + ".";
    }
    for (std::size_t i = octets.size(); i < 4; ++i)
        range += "0.";
    range.pop_back();
    return range + "/" + std::to_string(octets.size() * 8);
}

}  // namespace

// A scheme's own entry wins even over an earlier plain one. For "a:80;https=b:443" and "HTTPS" the
// result is "b:443", because names compare case-insensitively. "https=" with nothing after it is
// skipped.
std::string proxy_list_entry(std::string_view list, std::string_view scheme) {
    std::string plain;
    for (std::string_view item : split_list(list)) {
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (plain.empty())
                plain = std::string(item);
        } else if (iequals_ascii(item.substr(0, equals), scheme) && equals + 1 < item.size()) {
            return std::string(item.substr(equals + 1));
        }
    }
    return plain;
}

std::string bypass_to_no_proxy(std::string_view list) {
    std::string out;
    for (std::string_view item : split_list(list)) {
        std::string entry;
        if (item.substr(0, 2) == "*.")
            item.remove_prefix(2);  // libcurl matches a domain's subdomains on its own
        if (item.find('*') == std::string_view::npos && item.find('<') == std::string_view::npos)
            entry = std::string(item);
        else
            entry = octet_wildcard_as_range(item);
        if (!entry.empty())
            out += (out.empty() ? "" : ",") + entry;
    }
    return out;
}

}  // namespace core
