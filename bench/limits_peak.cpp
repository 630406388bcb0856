// Peak memory of the launcher against a broken or hostile server: each case is
// served from this process on 127.0.0.1 and fetched by a fresh peak_client
// process, which reports its own peak resident set.
//
//   qv_limits_peak [CASE_NAME_PART [PEAK_CLIENT]]
//
// PEAK_CLIENT: another build of peak_client, to compare against (default: the
// one built beside this program).
// Prints one Markdown table row per case: name, outcome, peak MiB, seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/hostile_server.hpp"
#include "support/test_server.hpp"

namespace {

using testsupport::EndlessServer;
using testsupport::Reply;
using testsupport::TestServer;

// All-'a' digest paired with size 1, offset 0 and path a.
const std::string digest(64, 'a');
const std::string manifest_line = digest + " 1 0 a\n";  // 71 bytes, accepted

// A server that stays up while its case runs; base_url() is what the client fetches.
struct Served {
    std::unique_ptr<TestServer> http;
    std::unique_ptr<EndlessServer> endless;
    // Each case sets exactly one of the two servers; an ordinary reply takes precedence.
    std::string url() const { return http ? http->base_url() : endless->base_url(); }
};

// Answers a single method and path with one fixed body, as JSON unless another type is given.
Served serve(const std::string& method, const std::string& path, std::string body,
             const std::string& type = "application/json") {
    Served s;
    s.http = std::make_unique<TestServer>();
    s.http->on(method, path, Reply{.body = std::move(body), .content_type = type});
    return s;
}

Served serve_manifest(std::string gz) {
    return serve("GET", "/api/v1/manifest.gz", std::move(gz), "application/gzip");
}

// Each item is counted with a comma, though the last has none, so the body stays one byte under
// budget: 10 + 3,495,245 items of 2 bytes + 3,495,244 commas + 15 = 10,485,759 for the
// empty-object case. budget must exceed open plus close.
std::string repeated_json(const std::string& open, const std::string& item, const std::string& close,
                          std::size_t budget) {
    std::string body = open;
    const std::size_t n = (budget - open.size() - close.size()) / (item.size() + 1);
    body.reserve(budget);
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            body += ',';
        body += item;
    }
    body += close;
    return body;
}

struct Case {
    const char* name;
    // Passed as the first argument to the client.
    const char* kind;  // what peak_client fetches
    // Builds the server only when the case is selected.
    std::function<Served()> make;
};

constexpr std::size_t mib = 1 << 20;

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const std::string client = argc > 2 ? argv[2] : QV_PEAK_CLIENT;
    // Size cap shared by the news cases.
    const std::size_t json_budget = 10 * mib;
    // A news item whose every field is an empty string.
    const std::string empty_item = R"({"id":"","date":"","title":"","category":"","body":""})";
    const std::vector<Case> cases = {
        {"baseline: status of 200 bytes", "status",
         [] {
             return serve(
                 "GET", "/api/v1/status",
                 R"({"status":"ok","version":"1","players_online":0,"uptime_secs":0,"game_host":"h",)"
                 R"("game_port":1,"chat_host":"h","chat_port":1,"instance_id":"i","manifest_files":0,)"
                 R"("manifest_bytes":0,"credits":""})");
         }},
        {"manifest: gzip bomb, 1 GiB of zeros", "manifest",
         [] { return serve_manifest(testsupport::gzip_repeated(std::string(mib, '\0'), 1024)); }},
        {"manifest: 20,000,000 lines (1.42 GB)", "manifest",
         [] { return serve_manifest(testsupport::gzip_repeated(manifest_line, 20'000'000)); }},
        {"manifest: 3,500,000 lines (249 MB)", "manifest",
         [] { return serve_manifest(testsupport::gzip_repeated(manifest_line, 3'500'000)); }},
        {"manifest: 1,000,000 lines (71 MB)", "manifest",
         [] { return serve_manifest(testsupport::gzip_repeated(manifest_line, 1'000'000)); }},
        // The most an accepted manifest can hold: the entry limit, padded with
        // skipped lines to just under the byte limit.
        {"manifest: 1,000,000 entries padded to 268 MB", "manifest",
         [] {
             // Each repeat is one 71-byte entry line followed by a 197-byte filler line: 268 bytes
             // times 1,000,000.
             return serve_manifest(
                 testsupport::gzip_repeated(manifest_line + std::string(196, 'x') + "\n", 1'000'000));
         }},
        {"manifest: 100,000 lines (7 MB)", "manifest",
         [] { return serve_manifest(testsupport::gzip_repeated(manifest_line, 100'000)); }},
        {"news: 10 MiB of empty objects as items", "news",
         [&] {
             return serve("GET", "/api/v1/news",
                          repeated_json(R"({"items":[)", "{}", R"(],"credits":""})", json_budget));
         }},
        {"news: 10 MiB of the smallest valid items", "news",
         [&] {
             return serve("GET", "/api/v1/news",
                          repeated_json(R"({"items":[)", empty_item, R"(],"credits":""})", json_budget));
         }},
        {"news: 10 MiB of zeros as items", "news",
         [&] {
             return serve("GET", "/api/v1/news",
                          repeated_json(R"({"items":[)", "0", R"(],"credits":""})", json_budget));
         }},
        {"news: 10 MiB of nested arrays", "news",
         [&] { return serve("GET", "/api/v1/news", R"({"items":)" + std::string(json_budget - 20, '[')); }},
        {"status: body that never ends", "status",
         [] {
             // The head ends the headers and opens an array; the second string, 4,095 zeros and a
             // comma, is the 4,096-byte body piece.
             return Served{nullptr, std::make_unique<EndlessServer>(
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                                        "close\r\n\r\n[",
                                        std::string(4095, '0') + ",")};
         }},
        {"status: headers without end", "status",
         [] {
             // The head holds only the status line; the second string is a 112-byte header line,
             // and no blank line ends the headers.
             return Served{nullptr,
                           std::make_unique<EndlessServer>("HTTP/1.1 200 OK\r\n",
                                                           "X-Filler: " + std::string(100, 'a') + "\r\n")};
         }},
        {"manifest: headers without end", "manifest",
         [] {
             return Served{nullptr,
                           std::make_unique<EndlessServer>("HTTP/1.1 200 OK\r\n",
                                                           "X-Filler: " + std::string(100, 'a') + "\r\n")};
         }},
    };

    // Markdown header row; the two numeric columns are right-aligned.
    std::printf("| case | outcome | peak MiB | seconds |\n|---|---|---:|---:|\n");
    for (const Case& c : cases) {
        // Plain substring match on the case name; an empty filter keeps every case.
        if (!only.empty() && std::string(c.name).find(only) == std::string::npos)
            continue;
        // served lives until the end of this iteration, so its server keeps answering while the
        // client runs.
        Served served = c.make();
        // A case whose limit is missing is stopped after five minutes, and its
        // address space is capped at 6 GiB.
        const std::string command =
            "timeout 300 '" + client + "' " + std::string(c.kind) + " '" + served.url() + "' 6144 2>&1";
        // Seconds include starting the client process.
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buf[4096];
        while (pipe && std::fgets(buf, sizeof buf, pipe))
            output += buf;
        // pclose gives the raw wait status, or -1 stands in when popen failed: a run stopped by
        // timeout (exit 124) shows as 31744.
        const int status = pipe ? pclose(pipe) : -1;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The first line of the client's output is the outcome.
        std::string outcome = output.substr(0, output.find('\n'));
        double peak = -1;
        // The report is searched anywhere in the output; peak_kib 51200 becomes 50 MiB. Without it
        // the peak stays -1 in the row.
        if (auto at = output.find("peak_kib "); at != std::string::npos)
            peak = std::strtod(output.c_str() + at + 9, nullptr) / 1024.0;
        else
            outcome = "no report (exit status " + std::to_string(status) + ")";
        std::printf("| %s | %s | %.0f | %.1f |\n", c.name, outcome.c_str(), peak, seconds);
        // Flushed so each row appears as soon as its case ends.
        std::fflush(stdout);
    }
    return 0;
}
