/*
 * Decodes an embedded PNG or JPEG with stb_image into an owned RGBA buffer, and reports every
 * failure as one full message naming the asset.
 */
#include "ui/assets/decode.hpp"

#include <climits>
#include <cstring>

#include <stb_image.h>

namespace ui::assets {

tl::expected<DecodedImage, std::string> decode_image(std::string_view name,
                                                     std::span<const unsigned char> bytes) {
    auto fail = [name](std::string_view reason) {
        return tl::unexpected("embedded asset " + std::string(name) +
                              " failed to decode: " + std::string(reason));
    };
    if (bytes.empty())
        return fail("no data");
    // stb takes the length as an int, so larger inputs are refused before the cast could wrap.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return fail("too large");
    int width = 0, height = 0, channels = 0;
    // Asking for 4 channels makes stb convert any channel layout to RGBA.
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4);
    if (!pixels) {
        // The decoder does not always say why (a cut-off file can leave the reason empty).
        const char* reason = stbi_failure_reason();
        return fail(reason && *reason ? reason : "corrupt or unsupported image data");
    }
    DecodedImage image;
    image.width = width;
    image.height = height;
    // The pixels are copied out so that stb's buffer can be freed here, with the byte count
    // computed in size_t.
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace ui::assets
