#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace core {

namespace {

struct SimpleUpper {
    char32_t from, to;
};
// Mappings to two or three code points; an unused last slot is 0.
struct FullUpper {
    char32_t from;
    std::array<char32_t, 3> to;
};

#include "unicode_upper_table.inc"

template <class Row, std::size_t N>
constexpr bool strictly_sorted(const Row (&rows)[N]) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(rows[i - 1].from < rows[i].from))
            return false;
    return true;
}
// Binary search needs this; a hand-edited or badly generated table fails here.
static_assert(strictly_sorted(simple_upper) && strictly_sorted(full_upper));

template <class Row, std::size_t N>
const Row* find_row(const Row (&rows)[N], char32_t c) {
    const Row* it = std::lower_bound(std::begin(rows), std::end(rows), c,
                                     [](const Row& r, char32_t v) { return r.from < v; });
    return it != std::end(rows) && it->from == c ? it : nullptr;
}

void append_upper(std::string& out, char32_t c) {
    if (const FullUpper* f = find_row(full_upper, c)) {
        for (char32_t t : f->to)
            if (t != 0)
                append_utf8(out, t);
    } else if (const SimpleUpper* s = find_row(simple_upper, c)) {
        append_utf8(out, s->to);
    } else {
        append_utf8(out, c);
    }
}

}  // namespace

std::string to_upper_full(std::string_view utf8) {
    // Repairing first keeps the U+FFFD rule identical to decode_utf8_lossy, and
    // leaves only well-formed sequences for the loop below.
    const std::string text = decode_utf8_lossy(utf8);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            out += b0 >= 'a' && b0 <= 'z' ? static_cast<char>(b0 - 'a' + 'A') : static_cast<char>(b0);
            ++i;
            continue;
        }
        std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
        char32_t c = b0 & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_upper(out, c);
        i += len;
    }
    return out;
}

}  // namespace core
