// read_display_tweaks on any patches.ini content never fails, and what it read,
// written and read again, gives the same switches and entries.
#include <cstdint>
#include <fstream>
#include <string_view>

#include "core/base/text.hpp"
#include "core/settings/patches.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read_dir = fuzz::scratch_dir() / "read";
    const auto written_dir = fuzz::scratch_dir() / "written";
    static const bool made = std::filesystem::create_directories(read_dir);
    (void)made;
    {
        std::ofstream out(read_dir / core::patches_file_name, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        FUZZ_CHECK(out.good());
    }
    const core::DisplayTweaks tweaks = core::read_display_tweaks(read_dir);
    FUZZ_CHECK(tweaks == (core::is_valid_utf8(text) ? core::parse_display_tweaks(text) : core::DisplayTweaks{}));

    FUZZ_CHECK(core::write_display_tweaks(written_dir, tweaks).has_value());
    FUZZ_CHECK(core::read_display_tweaks(written_dir) == tweaks);
    return 0;
}
