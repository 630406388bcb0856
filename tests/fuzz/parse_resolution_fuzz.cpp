// parse_resolution on any text: the result is in range or the 1280 × 720
// fallback, agrees with a reading of "WIDTHxHEIGHT" written independently, and
// printed back as "WIDTHxHEIGHT" reads as itself.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "fuzz_check.hpp"

namespace {

// Digits only (after blanks and an optional "+"); any value above the range is as good as another.
std::optional<std::uint64_t> dimension(std::string_view piece) {
    piece = core::trim(piece);
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    piece.remove_prefix(std::min(piece.find_first_not_of('0'), piece.size() - 1));
    if (piece.size() > 6)
        return 10'000'000;
    return std::stoull(std::string(piece));
}

core::Resolution expected(std::string_view text) {
    const core::Resolution fallback{1280, 720};
    text = core::trim(text);
    const auto first = text.find_first_of("xX");
    if (first == std::string_view::npos)
        return fallback;
    const auto second = text.find_first_of("xX", first + 1);
    const auto width = dimension(text.substr(0, first));
    const auto height =
        dimension(text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
    if (!width || !height || *width < 640 || *width > 7680 || *height < 480 || *height > 4320)
        return fallback;
    return {static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const core::Resolution r = core::parse_resolution(text);
    FUZZ_CHECK(r.width >= 640 && r.width <= 7680 && r.height >= 480 && r.height <= 4320);
    FUZZ_CHECK(r == expected(text));
    FUZZ_CHECK(core::parse_resolution(std::to_string(r.width) + "x" + std::to_string(r.height)) == r);
    return 0;
}
