// server_error_message on any body: the server's `error` text exactly when the
// body is an error record that has one, else the body read as UTF-8 (invalid
// sequences replaced) cut to its first 200 characters.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/server/api_client.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t scalars(std::string_view valid_utf8) {
    std::size_t count = 0;
    for (unsigned char c : valid_utf8)
        count += (c & 0xC0) != 0x80;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string message = core::server_error_message(body);

    if (auto record = core::decode_json<core::ApiErrorBody>(body); record && record->error) {
        FUZZ_CHECK(message == *record->error);
        return 0;
    }
    const std::string lossy = core::decode_utf8_lossy(body);
    FUZZ_CHECK(core::is_valid_utf8(message));
    FUZZ_CHECK(lossy.compare(0, message.size(), message) == 0);
    FUZZ_CHECK(scalars(message) == std::min<std::size_t>(scalars(lossy), 200));
    return 0;
}
