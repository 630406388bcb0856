// The manifest.gz reader on any bytes: what it accepts satisfies the entry
// properties. And the input, taken as manifest text and compressed as one or two
// gzip members, reads back as parse_manifest reads the text (or fails for text
// that is not UTF-8); cut short by a byte, it fails.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/server/manifest.hpp"
#include "manifest_properties.hpp"

namespace {

std::string gzip_member(std::string_view bytes) {
    z_stream stream{};
    FUZZ_CHECK(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    FUZZ_CHECK(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto entries = core::read_manifest_gz(input))
        fuzz::check_entries(*entries);

    // The first byte says where the text is split between two members (0: one member).
    if (input.empty())
        return 0;
    const std::string_view text = input.substr(1);
    const std::size_t split = static_cast<unsigned char>(input[0]) % (text.size() + 1);
    std::string compressed =
        split == 0 ? gzip_member(text) : gzip_member(text.substr(0, split)) + gzip_member(text.substr(split));

    auto entries = core::read_manifest_gz(compressed);
    if (core::is_valid_utf8(text)) {
        FUZZ_CHECK(entries.has_value());
        FUZZ_CHECK(*entries == core::parse_manifest(text));
    } else {
        FUZZ_CHECK(!entries.has_value());
        FUZZ_CHECK(entries.error().display() == "io error: stream did not contain valid UTF-8");
    }
    FUZZ_CHECK(!core::read_manifest_gz(std::string_view(compressed).substr(0, compressed.size() - 1)));
    return 0;
}
