/*
 * Builds an icon file in memory from PNG images that are already encoded. The output is a 6-byte
 * header, then one 16-byte directory entry per image, then the PNG bytes joined in the same order.
 * The entries record each image's size, length and offset. The two vectors are parallel, and a
 * mismatch, an empty list or a size outside 1 to 256 throws std::invalid_argument.
 */
#include "art.hpp"

#include <stdexcept>

namespace artgen {

std::vector<std::uint8_t> ico_container(const std::vector<std::vector<std::uint8_t>>& pngs,
                                        const std::vector<int>& sizes) {
    if (pngs.size() != sizes.size() || pngs.empty())
        throw std::invalid_argument("one PNG per icon size");
    std::vector<std::uint8_t> out;
    auto u16 = [&](unsigned v) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    };
    auto u32 = [&](std::size_t v) {
        u16(static_cast<unsigned>(v & 0xFFFF));
        u16(static_cast<unsigned>((v >> 16) & 0xFFFF));
    };
    // ICONDIR, then one 16-byte ICONDIRENTRY per image, then the payloads.
    u16(0);
    u16(1);
    u16(static_cast<unsigned>(pngs.size()));
    // The first payload starts right after the header and the whole directory; with seven images
    // that is 6 + 16 * 7 = 118, and each later offset adds the previous payload's length.
    std::size_t offset = 6 + 16 * pngs.size();
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        // Throwing here abandons the partly built buffer, so no truncated container is ever
        // returned.
        if (sizes[i] < 1 || sizes[i] > 256)
            throw std::invalid_argument("icon sizes run from 1 to 256");
        // 256 does not fit a byte; the format writes it as 0.
        auto dim = static_cast<std::uint8_t>(sizes[i] == 256 ? 0 : sizes[i]);
        out.push_back(dim);
        out.push_back(dim);
        out.push_back(0);  // no palette
        out.push_back(0);
        u16(1);   // planes
        u16(32);  // bits per pixel
        u32(pngs[i].size());
        u32(offset);
        offset += pngs[i].size();
    }
    for (const auto& png : pngs)
        out.insert(out.end(), png.begin(), png.end());
    return out;
}

}  // namespace artgen
