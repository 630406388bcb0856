/*
 * Builds download URLs for manifest paths. percent_encode_path escapes each byte outside the
 * unreserved set, and files_url joins the first download origin, the files prefix and that
 * encoding.
 */
#include "core/server/server_resources.hpp"

#include "core/server/api_client.hpp"
#include "core/server/download_origins.hpp"

namespace core {

std::string percent_encode_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // "/" separates the components, which are encoded one by one.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out.push_back(static_cast<char>(c));
        } else {
            // Each byte becomes uppercase hex: a space gives "%20", and the UTF-8 "ä" gives
            // "%C3%A4".
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string files_url(const ApiClient& client, std::string_view path) {
    return download_origins(client).front() + std::string(files_path_prefix) + percent_encode_path(path);
}

}  // namespace core
