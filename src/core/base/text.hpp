#pragma once

// Small text helpers shared by the settings, API and file code. All texts are UTF-8.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// Removes Unicode white space (White_Space property) from both ends.
// Invalid UTF-8 at an end is not white space and stops the trim.
std::string_view trim(std::string_view text);

// Every run of white space (line breaks included) as one space, none at either
// end: a server's text, an HTML error page for instance, shown on one line.
std::string collapse_white_space(std::string_view text);

std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
// Whether `url` starts with "https://", in any letter case.
bool is_https_url(std::string_view url);

bool is_valid_utf8(std::string_view bytes);

// Appends one Unicode scalar value encoded as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Decodes bytes as UTF-8, replacing every maximal invalid subsequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_scalars(std::string_view valid_utf8, std::size_t count);

// Full locale-independent Unicode uppercase ("ß" -> "SS"); invalid UTF-8 -> U+FFFD like decode_utf8_lossy.
std::string to_upper_full(std::string_view utf8);

// A decimal unsigned number: digits only, optionally one leading "+", no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Paths as the player sees them: invalid sequences become U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
// Whether the path converts to UTF-8 text without loss.
bool path_is_unicode(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// Lower-case hexadecimal of raw bytes.
std::string hex_lower(const unsigned char* data, std::size_t size);

// The text with the password of every "scheme://user:password@host" in it
// replaced by "[hidden]": proxy addresses may carry credentials.
std::string hide_url_passwords(std::string_view text);

// The text on one line: line breaks and other control characters (tab aside)
// as "\n", "\r" and "\xNN", so text from a server cannot forge log records.
std::string escape_control_characters(std::string_view text);

}  // namespace core
