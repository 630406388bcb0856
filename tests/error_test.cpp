#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include "core/base/result.hpp"

using core::LauncherError;

TEST(LauncherError, DisplayTexts) {
    struct Case {
        const char* name;
        LauncherError error;
        std::string expected;
    };
    const Case cases[] = {
        {"network", LauncherError::network("Couldn't connect to server"),
         "network error: Couldn't connect to server"},
        {"server with empty message", LauncherError::server(404, ""), "server error (404): "},
        {"server status without leading zeros", LauncherError::server(7, "odd"), "server error (7): odd"},
        {"io from errno", LauncherError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "io error: No such file or directory"},
        {"json", LauncherError::json("unexpected end"), "json error: unexpected end"},
        {"config",
         LauncherError::config("failed to serialize config: path contains invalid UTF-8 characters"),
         "config error: failed to serialize config: path contains invalid UTF-8 characters"},
        {"verification", LauncherError::verification("data/a.pak", "size mismatch (expected 10, got 11)"),
         "verification failed for data/a.pak: size mismatch (expected 10, got 11)"},
        {"cancelled has no prefix", LauncherError::cancelled(), "operation cancelled"},
        {"client missing", LauncherError::client_missing("/games/spiel/tho_client.exe"),
         "client executable missing: /games/spiel/tho_client.exe"},
        // A path that is not valid Unicode is shown with U+FFFD in place of the bad byte.
#ifdef _WIN32
        // On Windows a name that is not valid Unicode holds a lone surrogate.
        {"client missing, invalid path", LauncherError::client_missing(std::filesystem::path(L"/g/\xD800.exe")),
#else
        {"client missing, invalid path", LauncherError::client_missing(std::filesystem::path("/g/\xff.exe")),
#endif
         "client executable missing: /g/\xEF\xBF\xBD.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.display(), c.expected);
    }
}

TEST(LauncherError, ResultCarriesEitherValueOrError) {
    core::Result<int> ok = 5;
    core::Result<int> bad = core::fail(LauncherError::cancelled());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().is<LauncherError::Cancelled>());
}
