// Error pages of markup where JSON was expected: recognised and summarised;
// plain text and JSON are left alone.
#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/server/server_page.hpp"
#include "ui/activity_log.hpp"
#include "ui/view_model.hpp"

namespace {

// A reverse proxy's stock error page with CRLF line ends, used by several tests below.
constexpr const char* nginx_502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad Gateway</h1>"
    "</center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

TEST(ServerPage, MarkupIsRecognisedByContentTypeOrFirstCharacters) {
    struct Case {
        const char* name;
        std::optional<std::string_view> content_type;
        std::string_view body;
        bool markup;
    };
    // The content type decides first: an HTML or XHTML type makes any body markup, and a JSON type
    // makes even "<html>" not markup. Without a type, the body is read past white space, a
    // byte-order mark, an XML declaration and comments, and it must open with a known tag. So
    // "<htmlish>" and the empty body are not markup.
    const Case cases[] = {
        {"a proxy's 502 page", std::nullopt, nginx_502, true},
        {"doctype in lower case after a line break", std::nullopt, "\n  <!doctype html><p>down</p>", true},
        {"byte-order mark, XML declaration and comment first", std::nullopt,
         "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- x --><html><body>x</body></html>", true},
        {"a heading alone", std::nullopt, "<h1>Service Unavailable</h1>", true},
        {"text/html says so whatever the body", "text/html; charset=utf-8", "Service down", true},
        {"XHTML", "application/xhtml+xml", "x", true},
        {"plain text", std::nullopt, "upstream timed out", false},
        {"plain text that mentions a tag", "text/plain", "use <html> to start a page", false},
        {"JSON error body", "application/json", R"({"error":"<html> is not a user name"})", false},
        {"JSON by its type, even if it opens like markup", "application/problem+json", "<html>", false},
        {"an unknown tag", std::nullopt, "<htmlish>", false},
        {"empty", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::is_markup_page(c.content_type, c.body), c.markup);
    }
}

TEST(ServerPage, HeadlineIsTheTitleElseTheFirstHeadingAsPlainText) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> headline;
    };
    // The title wins when it has text. A blank title falls back to the first numbered heading,
    // which <header> is not. Inner tags are dropped, entities such as &amp; are decoded and white
    // space is collapsed. An unclosed title gives nothing, and a 100-character title is cut to 80
    // characters plus an ellipsis.
    const Case cases[] = {
        {"title", nginx_502, "502 Bad Gateway"},
        {"heading when the title is empty", "<html><title> </title><h2 class=x>Down &amp; out</h2></html>",
         "Down & out"},
        {"tags inside and white space collapsed", "<TITLE>\n  Service <b>Unavailable</b>\n</TITLE>",
         "Service Unavailable"},
        {"<header> is not a heading", "<header>menu</header><h1>Maintenance</h1>", "Maintenance"},
        {"nothing to name", "<html><body><p>x</p></body></html>", std::nullopt},
        {"an unclosed title", "<html><title>502 Bad", std::nullopt},
        {"a long title is cut", "<title>" + std::string(100, 'x') + "</title>", std::string(80, 'x') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::markup_page_headline(c.body), c.headline);
    }
}

TEST(ServerPage, PlayerSeesStatusCodeAndHeadlineNeverTags) {
    struct Case {
        std::uint16_t status;
        std::optional<std::string> headline;
        const char* text;
    };
    // A headline that already starts with the status is not repeated: 502 with "502 Bad Gateway"
    // gives (502 Bad Gateway), while 503 with "Service Unavailable" gets the number put in front.
    const Case cases[] = {
        {502, "502 Bad Gateway", "The server is having trouble (502 Bad Gateway)."},
        {503, "Service Unavailable", "The server is having trouble (503 Service Unavailable)."},
        {500, std::nullopt, "The server is having trouble (500)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ui::server_page_text(c.status, c.headline), c.text);
    }
}

TEST(ServerPage, StatusFailureOfAPageIsSummarisedAndTheLogKeepsTheWholeText) {
    auto error = core::LauncherError::server(502, nginx_502);
    // status_failed finds a markup body in a server error and replaces its text with the short
    // summary.
    ui::StatusFailed failed = ui::status_failed(error);
    EXPECT_EQ(failed.kind, ui::StatusFailure::ServerPage);
    EXPECT_EQ(failed.error, "The server is having trouble (502 Bad Gateway).");
    // For a page, the banner is the summary alone. An error answer, checked at the end of the next
    // test, is instead prefixed with the server address.
    EXPECT_EQ(ui::status_error_banner_text("https://s.test", failed.error, failed.kind),
              "The server is having trouble (502 Bad Gateway).");
    ui::RefreshDone done;
    done.status = failed;
    auto records = ui::refresh_records("https://s.test", done);
    ASSERT_FALSE(records.empty());
    // The activity log still holds the full display text, markup included, and marks the entry as
    // a warning.
    EXPECT_NE(records[0].text.find(error.display()), std::string::npos) << records[0].text;
    EXPECT_TRUE(records[0].warning);
}

TEST(ServerPage, PlainTextAndJsonMessagesKeepTheirWording) {
    struct Case {
        const char* name;
        core::LauncherError error;
        ui::StatusFailure kind;
    };
    const Case cases[] = {
        {"a server's own message", core::LauncherError::server(503, "maintenance until 18:00"),
         ui::StatusFailure::ErrorAnswer},
        {"no answer", core::LauncherError::network("connection refused"), ui::StatusFailure::NoAnswer},
        {"unreadable", core::LauncherError::json("missing member credits"),
         ui::StatusFailure::UnreadableAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui::StatusFailed failed = ui::status_failed(c.error);
        // Errors that are not pages keep their display text word for word, each gets its own kind,
        // and page stays unset.
        EXPECT_EQ(failed.error, c.error.display());
        EXPECT_EQ(failed.kind, c.kind);
        EXPECT_FALSE(failed.page);
    }
    EXPECT_EQ(ui::status_error_banner_text("https://s.test", "server error (503): maintenance until 18:00",
                                           ui::StatusFailure::ErrorAnswer),
              "Server answered with an error (https://s.test): server error (503): maintenance until 18:00");
}

}  // namespace
