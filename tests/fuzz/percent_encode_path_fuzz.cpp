// percent_encode_path on any bytes: only unreserved characters, "/" and "%XX"
// escapes come out, and decoding the output gives the input back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/server/server_resources.hpp"
#include "core/sync/verify_and_download.hpp"
#include "fuzz_check.hpp"

namespace {

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;  // lower-case escapes are not produced
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string encoded = core::percent_encode_path(path);

    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c != '%') {
            FUZZ_CHECK(unreserved(c) || c == '/');
            decoded += c;
            continue;
        }
        FUZZ_CHECK(i + 2 < encoded.size());
        const int high = hex_value(encoded[i + 1]);
        const int low = hex_value(encoded[i + 2]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        const char byte = static_cast<char>(high * 16 + low);
        // An escape is used only where the byte could not stand as it is.
        FUZZ_CHECK(!unreserved(byte) && byte != '/');
        decoded += byte;
        i += 2;
    }
    FUZZ_CHECK(decoded == path);
    return 0;
}
