// What the libcurl linked into the launcher can do. Windows' libcurl is
// cross-built here (scripts/windows-deps.sh); a rebuild that lost a feature
// would otherwise show only as slower downloads or refused HTTPS. The test
// programs link the same library target as the executable.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

TEST(LibcurlFeatures, TheLinkedLibraryHasWhatTheLauncherNeeds) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    struct Case {
        const char* name;
        int bit;
    };
    const Case cases[] = {
        {"HTTP/2 (many requests on one connection to a server that offers it)", CURL_VERSION_HTTP2},
        {"TLS", CURL_VERSION_SSL},
        {"gzip bodies", CURL_VERSION_LIBZ},
        {"name lookups held to the connect time-out", CURL_VERSION_ASYNCHDNS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(info->features & c.bit, 0) << curl_version();
    }
    ASSERT_NE(info->nghttp2_version, nullptr) << curl_version();
    EXPECT_NE(std::string(curl_version()).find("nghttp2/"), std::string::npos) << curl_version();
}
