/*
 * Starts libcurl's process-wide state exactly once, however many threads call global_init.
 */
#include "core/net/detail/curl_global.hpp"

#include <curl/curl.h>

#include <mutex>

namespace core::http_detail {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace core::http_detail
