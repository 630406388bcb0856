// The pictures and fonts compiled into the executable.
#include <gtest/gtest.h>

#include "ui/assets/decode.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/images.hpp"

using ui::assets::decode_image;
using ui::assets::find_file;

// The table is walked in step with ui::image_assets, so its order and length must match the
// registry entry for entry; an extra or reordered picture fails the count or the name check before
// any decoding.
TEST(EmbeddedAssets, ElevenPicturesDecodeAtTheirSizes) {
    struct Expected {
        std::string_view name;
        int width, height;
    } expected[] = {
        {"hero_bg", 1920, 960},     {"logo", 760, 155},        {"top_bar", 67, 40},
        {"bottom_dock", 1080, 120}, {"play_normal", 261, 122}, {"play_hover", 261, 122},
        {"bar_frame", 512, 32},     {"bar_fill", 512, 32},     {"divider", 330, 7},
        {"orb_green", 23, 23},      {"orb_red", 23, 23},       {"orb_amber", 23, 23},
    };
    // Checking the count first keeps the loop below from indexing past the end of either array.
    ASSERT_EQ(ui::image_assets.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& asset = ui::image_assets[i];
        SCOPED_TRACE(asset.name);
        EXPECT_EQ(asset.name, expected[i].name);
        // find_file gives back no bytes for a name that is not embedded, so an empty result is
        // reported as a missing file rather than as a decode failure.
        auto bytes = find_file(asset.file);
        ASSERT_FALSE(bytes.empty()) << asset.file << " is not embedded";
        auto image = decode_image(asset.name, bytes);
        // decode_image yields a result that converts to false on failure and carries the reason in
        // error(); on success the picture is reached through ->.
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, expected[i].width);
        EXPECT_EQ(image->height, expected[i].height);
        // Pixels are packed four bytes each with no row padding: a 23×23 orb needs 23 * 23 * 4 =
        // 2116 bytes. The product is computed in std::size_t.
        EXPECT_EQ(image->rgba.size(), std::size_t(image->width) * image->height * 4);
    }
    // The background is a JPEG (the only one), everything else PNG.
    auto hero = find_file("hero_bg.jpg");
    // Guards the two byte reads below.
    ASSERT_GE(hero.size(), 3u);
    EXPECT_EQ(hero[0], 0xFF);
    EXPECT_EQ(hero[1], 0xD8);
    // JPEG and RGB pictures come out opaque.
    auto dock = decode_image("bottom_dock", find_file("bottom_dock.png"));
    ASSERT_TRUE(dock);
    // Index 3 is the alpha byte of the first pixel, so this checks that a picture without its own
    // alpha gets a full alpha filled in.
    EXPECT_EQ(dock->rgba[3], 255);
}

// Every failure message must start with a fixed text naming the asset and then carry some reason
// from the decoder.
TEST(EmbeddedAssets, ACorruptPictureNamesItselfAndTheReason) {
    auto png = find_file("logo.png");
    ASSERT_FALSE(png.empty());
    std::vector<unsigned char> broken(png.begin(), png.begin() + 40);  // header only, data cut off
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"truncated", broken},
        {"not a picture", {'h', 'e', 'l', 'l', 'o'}},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = decode_image("logo", c.bytes);
        ASSERT_FALSE(image);
        const std::string prefix = "embedded asset logo failed to decode: ";
        // rfind(prefix, 0) only matches at position 0, so it returns 0 exactly when the message
        // starts with the prefix.
        EXPECT_EQ(image.error().rfind(prefix, 0), 0u) << image.error();
        // A message longer than the prefix has text after it, which is where the decoder's reason
        // goes.
        EXPECT_GT(image.error().size(), prefix.size()) << "the decoder's reason is missing";
    }
}

TEST(EmbeddedAssets, FontsAreEmbedded) {
    // The 10000-byte floor tells real font data apart from an empty or nearly empty entry.
    EXPECT_GT(find_file("Cinzel-Regular.ttf").size(), 10000u);
    EXPECT_GT(find_file("Inter-Regular.otf").size(), 10000u);
    EXPECT_TRUE(find_file("no-such-file.png").empty());
}
