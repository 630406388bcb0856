#pragma once

// Files compiled into the executable (assets/images and assets/fonts), looked
// up by file name. The table is generated at build time.
#include <array>
#include <span>
#include <string_view>

namespace ui::assets {

struct EmbeddedFile {
    std::string_view name;
    std::span<const unsigned char> bytes;
};

std::span<const EmbeddedFile> all_files();
// Empty when no such file was embedded.
std::span<const unsigned char> find_file(std::string_view name);

}  // namespace ui::assets
