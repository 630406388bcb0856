#include "core/base/text.hpp"

#include <algorithm>
#include <array>

namespace core {

namespace {

// Decodes one scalar at `i`; returns its length in bytes, or 0 when the bytes at
// `i` do not start a well-formed sequence. `bad_len` receives the length of the
// maximal invalid prefix (at least 1) in that case.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    bad_len = 1;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size())
            return 0;
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
        bad_len = k + 1;
    }
    return len;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t len = decode_one(text, begin, cp, bad);
        if (len == 0 || !is_white_space(cp))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last scalar (at most 4 bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t cp;
        std::size_t bad;
        std::size_t len = decode_one(text, start, cp, bad);
        if (len != end - start || !is_white_space(cp))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
    text = trim(text);
    std::string out;
    out.reserve(text.size());
    bool in_blank = false;
    for (std::size_t at = 0; at < text.size();) {
        char32_t cp;
        std::size_t bad;
        std::size_t len = decode_one(text, at, cp, bad);
        if (len == 0)
            len = std::max<std::size_t>(bad, 1);  // kept byte for byte, as the text came
        else if (is_white_space(cp)) {
            in_blank = true;
            at += len;
            continue;
        }
        if (in_blank)
            out += ' ';
        in_blank = false;
        out.append(text.substr(at, len));
        at += len;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_https_url(std::string_view url) {
    return url.size() >= 8 && iequals_ascii(url.substr(0, 8), "https://");
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        std::size_t bad;
        std::size_t len = decode_one(bytes, i, cp, bad);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t len = decode_one(bytes, i, cp, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view first_scalars(std::string_view valid_utf8, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < valid_utf8.size(); ++n) {
        ++i;
        while (i < valid_utf8.size() && (static_cast<unsigned char>(valid_utf8[i]) & 0xC0) == 0x80)
            ++i;
    }
    return valid_utf8.substr(0, i);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

#ifdef _WIN32
namespace {
// UTF-16 to UTF-8; lone surrogates become U+FFFD (and are reported).
std::string wide_to_utf8(const std::wstring& w, bool* lossless) {
    std::string out;
    if (lossless)
        *lossless = true;
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = static_cast<char16_t>(w[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
            if (lossless)
                *lossless = false;
        }
        append_utf8(out, c);
    }
    return out;
}
}  // namespace

std::string path_to_text(const std::filesystem::path& path) {
    return wide_to_utf8(path.native(), nullptr);
}
bool path_is_unicode(const std::filesystem::path& path) {
    bool ok = true;
    wide_to_utf8(path.native(), &ok);
    return ok;
}
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
#else
std::string path_to_text(const std::filesystem::path& path) {
    return decode_utf8_lossy(path.native());
}
bool path_is_unicode(const std::filesystem::path& path) {
    return is_valid_utf8(path.native());
}
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}
#endif

std::string hex_lower(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return out;
}

std::string hide_url_passwords(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
         scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        // Up to quotes or white space: a password may hold an unencoded "/" or
        // "@", and hiding too much does no harm in a log.
        const std::size_t end = std::min(text.find_first_of("'\" \t\r\n", start), text.size());
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string_view::npos || at < start || at >= end)
            continue;
        const std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos || colon >= at)
            continue;
        out.append(text.substr(copied, colon + 1 - copied)).append("[hidden]");
        copied = at;
    }
    return out.append(text.substr(copied));
}

std::string escape_control_characters(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if ((c < 0x20 && c != '\t') || c == 0x7F)
            out.append("\\x").append(1, digits[c >> 4]).append(1, digits[c & 0x0F]);
        else
            out += static_cast<char>(c);
    }
    return out;
}

}  // namespace core
