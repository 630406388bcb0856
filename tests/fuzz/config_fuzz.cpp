// load_config on any file content never fails, and what it read, saved and
// loaded again, is the same record.
#include <cstdint>
#include <fstream>
#include <string_view>

#include "core/base/text.hpp"
#include "core/settings/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& dir = fuzz::scratch_dir();
    const auto file = dir / "read.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good());
    }
    const core::LauncherConfig config = core::load_config(file);
    if (!core::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(data), size)))
        FUZZ_CHECK(config == core::LauncherConfig::defaults());

    const auto saved = dir / "saved.toml";
    FUZZ_CHECK(core::save_config(config, saved).has_value());
    FUZZ_CHECK(core::load_config(saved) == config);
    return 0;
}
