/*
 * Normalises the server URL once, trimming white space and then trailing slashes: " host// "
 * becomes "host".
 */
#include "core/api_client.hpp"

#include "core/text.hpp"

namespace core {

ApiClient ApiClient::create(std::string_view server_url, HttpTimeouts timeouts) {
    std::string_view url = trim(server_url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return ApiClient(std::string(url), timeouts);
}

}  // namespace core
