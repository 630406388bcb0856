// parse_manifest on any text: every entry is safe, and each is exactly what its
// line says (compared with a reading of the line format written independently).
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/server/manifest.hpp"
#include "manifest_properties.hpp"

namespace {

std::optional<std::uint64_t> number(std::string_view field) {
    field = core::trim(field);
    if (!field.empty() && field.front() == '+')
        field.remove_prefix(1);
    std::uint64_t value = 0;
    if (field.empty() || field.front() == '-')
        return std::nullopt;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return value;
}

// "<digest> <size> <extra> <path>": fields split at single spaces, the last
// one taking the rest of the line; CRs before the line end are dropped.
std::optional<core::ManifestEntry> read_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    std::string_view fields[3];
    for (auto& field : fields) {
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        field = line.substr(0, space);
        line.remove_prefix(space + 1);
    }
    auto digest = core::trim(fields[0]);
    auto size = number(fields[1]);
    auto extra = number(fields[2]);
    if (digest.size() != 64 || !size || !extra || !core::is_safe_manifest_path(line))
        return std::nullopt;
    return core::ManifestEntry{core::ascii_lower(digest), std::string(line), *size, *extra};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = core::parse_manifest(text);
    fuzz::check_entries(entries);

    std::vector<core::ManifestEntry> expected;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (auto entry = read_line(text.substr(start, end - start)))
            expected.push_back(std::move(*entry));
        start = end + 1;
    }
    FUZZ_CHECK(entries == expected);
    return 0;
}
