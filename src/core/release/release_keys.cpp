// The only file built with the release keys and build number, so changing them
// rebuilds one file.
#include <chrono>

#include "core/release/release_trust.hpp"
#include "release_keys.inc"  // generated: QV_RELEASE_KEYS, QV_BUILD_NUMBER

namespace core {

namespace {

std::uint64_t system_clock_seconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

ReleaseTrust ReleaseTrust::with_keys(std::vector<ReleaseKey> keys, std::filesystem::path state_file) {
    ReleaseTrust trust;
    trust.required = true;
    trust.keys = std::move(keys);
    trust.state_file = std::move(state_file);
    trust.build_number = QV_BUILD_NUMBER;
    trust.clock = system_clock_seconds;
    return trust;
}

ReleaseTrust ReleaseTrust::built_in(std::filesystem::path state_file) {
    constexpr std::string_view list = QV_RELEASE_KEYS;
    // CMake checked the keys' form; should one still not parse, signatures stay
    // required and none is accepted.
    auto keys = parse_release_keys(list);
    ReleaseTrust trust =
        with_keys(keys ? std::move(*keys) : std::vector<ReleaseKey>{}, std::move(state_file));
    trust.required = !list.empty();
    return trust;
}

}  // namespace core
