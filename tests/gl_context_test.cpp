// The context the window settles on when the driver refuses some, through the
// same choice the window's context request makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/gl_context.hpp"

namespace {

struct Case {
    const char* name;
    std::vector<std::string> offered;  // what the simulated driver creates
    std::string chosen;                // empty: none
    const char* glsl;
    std::size_t attempts;
};

TEST(GlContext, FallsBackToTheBestContextTheDriverGives) {
    const Case cases[] = {
        {"a modern driver", {"3.3 core", "3.2 core", "3.0", "2.1"}, "3.3 core", "#version 150", 1},
        {"3.3 refused", {"3.2 core", "3.0", "2.1"}, "3.2 core", "#version 150", 2},
        {"no core profile", {"3.0", "2.1"}, "3.0", "#version 130", 3},
        // The toolkit's back end cannot load its functions below 3.0.
        {"only 2.1", {"2.1"}, "", "", 3},
        {"no OpenGL at all", {}, "", "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto chosen = ui::choose_gl_context([&](const ui::GlContextRequest& request) {
            asked.push_back(ui::gl_context_name(request));
            return std::find(c.offered.begin(), c.offered.end(), asked.back()) != c.offered.end();
        });
        EXPECT_EQ(asked.size(), c.attempts);
        if (c.chosen.empty()) {
            EXPECT_FALSE(chosen);
            continue;
        }
        ASSERT_TRUE(chosen);
        EXPECT_EQ(ui::gl_context_name(*chosen), c.chosen);
        EXPECT_STREQ(chosen->glsl_version, c.glsl);
    }
}

// Profiles exist only from 3.2 on: a profile asked of 3.0 fails every time.
TEST(GlContext, OnlyRequestsFrom32OnAskForTheCoreProfile) {
    for (const auto& request : ui::gl_context_requests())
        EXPECT_EQ(request.core_profile, request.major * 10 + request.minor >= 32)
            << ui::gl_context_name(request);
}

TEST(GlContext, TheMessageGivesTheReasonAndTheDriverHint) {
    auto text = ui::no_gl_context_message("WGL: The driver does not appear to support OpenGL");
    EXPECT_NE(text.find("WGL: The driver does not appear to support OpenGL"), std::string::npos);
    EXPECT_NE(text.find("graphics driver"), std::string::npos);
}

}  // namespace
