/*
 * Recognises markup error pages and extracts a short headline from them. is_markup_page trusts a
 * clear Content-Type and otherwise sniffs the body's first tag, once past_preamble has skipped a
 * byte-order mark, white space, declarations and comments. markup_page_headline takes the first
 * title or heading element and cleans its inner text in a fixed order: lossy UTF-8 decoding, tag
 * removal, entity decoding, white-space collapsing, then truncation.
 */
#include "core/server/server_page.hpp"

#include <array>

#include "core/base/text.hpp"

namespace core {

namespace {

bool starts_with_ci(std::string_view text, std::string_view head) {
    return text.size() >= head.size() && iequals_ascii(text.substr(0, head.size()), head);
}

// Skips what may come before a page's first element.
std::string_view past_preamble(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    for (;;) {
        text = trim(text);
        std::string_view close;
        if (text.starts_with("<?"))
            close = "?>";
        else if (text.starts_with("<!--"))
            close = "-->";
        else
            return text;
        auto end = text.find(close);
        // An unclosed declaration or comment leaves nothing to sniff, so the body is not taken for
        // markup.
        if (end == std::string_view::npos)
            return {};
        text.remove_prefix(end + close.size());
    }
}

bool opens_like_markup(std::string_view body) {
    constexpr std::array heads{"<!doctype html", "<html", "<head",  "<body", "<title", "<h1", "<h2",
                               "<div",           "<p>",   "<center"};
    std::string_view start = past_preamble(body);
    for (std::string_view head : heads)
        if (starts_with_ci(start, head)) {
            // "<html" must not be the start of a longer, unknown tag name.
            char next = start.size() > head.size() ? start[head.size()] : '>';
            // Heads ending in ">" are complete; the others need a tag-name end after them, and a
            // body that stops right after the head also counts. So "<div class=x>" passes, "<h10"
            // and "<htmlx" do not, and "<pre>" never matches "<p>".
            if (head.back() == '>' || next == '>' || next == ' ' || next == '\t' || next == '\n' ||
                next == '\r' || next == '/')
                return true;
        }
    return false;
}

// The text between the opening tag `name` and its closing tag, if both are there.
std::optional<std::string_view> element_text(std::string_view body, std::string_view name) {
    // Offsets found in the lower-cased copy are applied to the original body, which relies on
    // lower-casing keeping every byte in place.
    const std::string lower = ascii_lower(body);
    const std::string open = "<" + std::string(name);
    for (std::size_t at = lower.find(open); at != std::string::npos; at = lower.find(open, at + 1)) {
        char next = at + open.size() < lower.size() ? lower[at + open.size()] : '\0';
        if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r')
            continue;  // "<header" is not "<h"…
        auto start = lower.find('>', at);
        if (start == std::string::npos)
            return std::nullopt;
        auto end = lower.find("</" + std::string(name), start);
        // If the first fitting opening tag has no closing tag, later opening tags are not tried.
        if (end == std::string::npos)
            return std::nullopt;
        return body.substr(start + 1, end - start - 1);
    }
    return std::nullopt;
}

std::string without_tags(std::string_view text) {
    std::string out;
    bool in_tag = false;
    // Each ">" becomes a space so that text on either side of a tag stays apart: "Bad<br>Gateway"
    // gives "Bad Gateway".
    for (char c : text) {
        if (c == '<')
            in_tag = true;
        else if (c == '>')
            in_tag = false, out += ' ';
        else if (!in_tag)
            out += c;
    }
    return out;
}

std::string decode_entities(std::string_view text) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 7> entities{{{"&amp;", "&"},
                                                                                     {"&lt;", "<"},
                                                                                     {"&gt;", ">"},
                                                                                     {"&quot;", "\""},
                                                                                     {"&#39;", "'"},
                                                                                     {"&apos;", "'"},
                                                                                     {"&nbsp;", " "}}};
    std::string out;
    while (!text.empty()) {
        bool replaced = false;
        // Case is ignored, and unknown entities such as "&copy;" pass through unchanged. There is
        // only one pass, so "&amp;lt;" gives "&lt;", not "<".
        if (text.front() == '&')
            for (auto [entity, plain] : entities)
                if (starts_with_ci(text, entity)) {
                    out += plain;
                    text.remove_prefix(entity.size());
                    replaced = true;
                    break;
                }
        if (!replaced) {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

}  // namespace

bool is_markup_page(std::optional<std::string_view> content_type, std::string_view body) {
    if (content_type) {
        // Parameters and case are ignored, so "Text/HTML; charset=utf-8" reads as "text/html".
        // Other types, or none, fall through to sniffing the body.
        std::string type = ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
        if (type == "text/html" || type == "application/xhtml+xml")
            return true;
        if (type == "application/json" || type.ends_with("+json"))
            return false;  // a JSON error body is read as one, whatever it holds
    }
    return opens_like_markup(body);
}

std::optional<std::string> markup_page_headline(std::string_view body) {
    constexpr std::size_t longest = 80;
    // A missing, unclosed or textless element lets the next name be tried:
    // "<title></title><h1>Down</h1>" yields "Down".
    for (std::string_view name : {"title", "h1", "h2", "h3", "h4", "h5", "h6"}) {
        auto inner = element_text(body, name);
        if (!inner)
            continue;
        // Entities are decoded after tags are removed, so an escaped "&lt;b&gt;" stays visible as
        // "<b>".
        std::string text = collapse_white_space(decode_entities(without_tags(decode_utf8_lossy(*inner))));
        if (text.empty())
            continue;
        std::string_view cut = first_scalars(text, longest);
        // The ellipsis marks only a real cut; a headline of exactly 80 characters comes back
        // whole.
        return std::string(cut) + (cut.size() < text.size() ? "…" : "");
    }
    return std::nullopt;
}

}  // namespace core
