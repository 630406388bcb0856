#pragma once

// The window's eleven pictures as the application state knows them: an opaque
// texture handle and the picture's own size. The window fills them in; tests
// and headless frames use made-up handles.
#include <array>
#include <cstdint>
#include <string_view>

namespace ui {

struct ImageHandle {
    std::uintptr_t texture = 0;
    int width = 0;
    int height = 0;
};

enum class ImageId {
    hero_bg,
    logo,
    top_bar,
    bottom_dock,
    play_normal,
    play_hover,
    bar_frame,
    bar_fill,
    divider,
    orb_green,
    orb_red,
    orb_amber,
};
inline constexpr std::size_t image_count = 12;

// Asset names and file names, in the order the images are loaded.
struct ImageAsset {
    ImageId id;
    std::string_view name;
    std::string_view file;
};
inline constexpr std::array<ImageAsset, image_count> image_assets{{
    {ImageId::hero_bg, "hero_bg", "hero_bg.jpg"},
    {ImageId::logo, "logo", "logo.png"},
    {ImageId::top_bar, "top_bar", "top_bar.png"},
    {ImageId::bottom_dock, "bottom_dock", "bottom_dock.png"},
    {ImageId::play_normal, "play_normal", "play_normal.png"},
    {ImageId::play_hover, "play_hover", "play_hover.png"},
    {ImageId::bar_frame, "bar_frame", "bar_frame.png"},
    {ImageId::bar_fill, "bar_fill", "bar_fill.png"},
    {ImageId::divider, "divider", "divider.png"},
    {ImageId::orb_green, "orb_green", "orb_green.png"},
    {ImageId::orb_red, "orb_red", "orb_red.png"},
    {ImageId::orb_amber, "orb_amber", "orb_amber.png"},
}};

struct Images {
    std::array<ImageHandle, image_count> handles{};
    const ImageHandle& operator[](ImageId id) const { return handles[static_cast<std::size_t>(id)]; }
    ImageHandle& operator[](ImageId id) { return handles[static_cast<std::size_t>(id)]; }
};

}  // namespace ui
