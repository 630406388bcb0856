/*
 * Looks a file up by exact name with a linear scan of the generated table, and the first match
 * wins.
 */
#include "ui/assets/embedded.hpp"

namespace ui::assets {

std::span<const unsigned char> find_file(std::string_view name) {
    for (const auto& file : all_files())
        if (file.name == name)
            return file.bytes;
    return {};
}

}  // namespace ui::assets
