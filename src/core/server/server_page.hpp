#pragma once

// Error pages of markup (a proxy's "502 Bad Gateway", a host's maintenance
// page) where the launcher expected JSON: recognised, so the player is told
// what the page says in a few words rather than shown its tags.
#include <optional>
#include <string>
#include <string_view>

namespace core {

// A page of markup by its Content-Type (text/html, application/xhtml+xml) or,
// when that says nothing useful, by its first characters ("<!DOCTYPE html",
// "<html", "<head", "<body", "<title", "<h1"…, after white space, a byte-order
// mark, an XML declaration or comments).
bool is_markup_page(std::optional<std::string_view> content_type, std::string_view body);

// The page's <title>, else its first <h1>…<h6>, as plain text: tags removed,
// the common entities decoded, white space collapsed, at most 80 characters.
// None when neither holds any text.
std::optional<std::string> markup_page_headline(std::string_view body);

}  // namespace core
