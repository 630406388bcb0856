#pragma once

// Turning an embedded picture into RGBA pixels for a texture.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace ui::assets {

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;  // unmultiplied, 4 bytes per pixel, rows top to bottom
};

// PNG or JPEG, detected from the content. The error is the complete message the
// program stops with: "embedded asset {name} failed to decode: {reason}".
tl::expected<DecodedImage, std::string> decode_image(std::string_view name,
                                                     std::span<const unsigned char> bytes);

}  // namespace ui::assets
