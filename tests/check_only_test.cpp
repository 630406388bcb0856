/*
 * Runs the launcher executable with --check-only against a local test server and checks the report
 * it prints. The report has six lines: the second shows the server URL and the last is either an
 * OK summary or an unreachable line with the error's kind and text. The exit status is zero either
 * way.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "support/run_program.hpp"
#include "support/test_server.hpp"

using testsupport::lines_of;
using testsupport::Reply;
using testsupport::TestServer;

namespace {

// Without credits the status lacks a field the launcher requires, which it reports as a json
// error.
std::string status_body(bool with_credits) {
    nlohmann::ordered_json j = {{"status", "online"},   {"version", "1.2.3"},    {"players_online", 5},
                                {"uptime_secs", 1},     {"game_host", "g"},      {"game_port", 1},
                                {"chat_host", "c"},     {"chat_port", 2},        {"instance_id", "i"},
                                {"manifest_files", 42}, {"manifest_bytes", 1000}};
    if (with_credits)
        j["credits"] = "thanks";
    return j.dump();
}

// Runs the launcher's check-only report against `server_url`; returns its lines.
std::vector<std::string> check_only(const std::string& server_url) {
    auto result =
        testsupport::run_program(testsupport::launcher_executable(), {"--check-only", "--server", server_url},
                                 {{"SPDLOG_LEVEL", "info"}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The report must end with a line break, so lines_of sees no cut-off last line.
    EXPECT_TRUE(!result.out.empty() && result.out.back() == '\n') << result.out;
    return lines_of(result.out);
}

}  // namespace

TEST(CheckOnly, ServerLineEndsTheReport) {
    TestServer server;
    server.on("GET", "/api/v1/status", Reply{.body = status_body(true)});
    auto lines = check_only(server.base_url() + "/");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[1], "Server URL : " + server.base_url());
    EXPECT_EQ(lines[5], "Server OK  : 1.2.3 | players=5 | manifest_files=42");
    // The report asks for the status once.
    EXPECT_EQ(server.count("GET", "/api/v1/status"), 1u);
}

TEST(CheckOnly, IncompleteStatusShowsTheServerAsUnreachable) {
    TestServer server;
    server.on("GET", "/api/v1/status", Reply{.body = status_body(false)});
    auto lines = check_only(server.base_url());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5], "Server unreachable (json error: missing field `credits`)");
}

TEST(CheckOnly, UnreachableServerStillExitsWithZero) {
    // Nothing listens at this URL, so the failure is a network error rather than a json one.
    auto lines = check_only(testsupport::unused_local_url());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].rfind("Server unreachable (network error: ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[5].back(), ')');
}
