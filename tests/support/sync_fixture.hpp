#pragma once

// The pieces of a synchronisation test: a scripted server on 127.0.0.1, a game
// folder in a temporary directory, manifest entries, and the replies a file
// server gives (whole, slow, ranged).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/manifest.hpp"
#include "core/server/server_resources.hpp"
#include "core/sync/sync_progress.hpp"
#include "core/sync/verify_and_download.hpp"
#include "support/content.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ManifestEntry;

inline core::HttpTimeouts test_timeouts() {
    return {.connect = 5s, .total = 20s, .stall = 10s};
}

inline std::string route(std::string_view path) {
    return "/api/v1/files/" + core::percent_encode_path(path);
}

// Every file and folder below `root`, relative and "/"-separated; folders end in "/".
// Files come and go while a run is under way (partials renamed into place), so
// the listing reports what it finds and never throws.
inline std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        std::error_code type_error;
        out.insert(it->is_directory(type_error) ? rel + "/" : rel);
    }
    return out;
}

inline std::vector<std::string> part_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return out;
    for (const auto& name : tree(root))
        if (name.ends_with(".part") || name.find(".part.") != std::string::npos)
            out.push_back(name);
    return out;
}

inline Reply file_reply(std::string body) {
    return Reply{.body = std::move(body), .content_type = "application/octet-stream"};
}

// A reply that trickles out for about twenty seconds unless the client goes away.
inline Reply slow_reply(std::string body) {
    Reply r = file_reply(std::move(body));
    r.chunk = r.body.size() / 1000 + 1;
    r.chunk_pause = 20ms;
    return r;
}

// Answers as a server with range support: "bytes=N-" inside the body gives 206
// and the rest, beyond it 416, no range the whole body.
inline Reply range_reply(const std::string& body, const RecordedRequest& request) {
    const std::string range = request.header("Range");
    if (range.empty())
        return file_reply(body);
    if (range.rfind("bytes=", 0) != 0 || range.back() != '-')
        return Reply{.status = 400};
    const std::size_t start = std::stoull(range.substr(6));
    if (start >= body.size())
        return Reply{.status = 416, .headers = {{"Content-Range", "bytes */" + std::to_string(body.size())}}};
    Reply r = file_reply(body.substr(start));
    r.status = 206;
    r.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) +
                                       "/" + std::to_string(body.size())}};
    return r;
}

class SyncFixture : public ::testing::Test {
  protected:
    // Adds a manifest entry for `path` whose expected bytes are `bytes`.
    void expect(std::string path, const std::string& bytes) {
        entries.push_back(ManifestEntry{core::sha256_hex(bytes), std::move(path), bytes.size(), 0});
    }
    // Adds a manifest entry and serves exactly those bytes for it.
    void serve(std::string path, const std::string& bytes) {
        server.on("GET", route(path), file_reply(bytes));
        expect(std::move(path), bytes);
    }
    fs::path local(std::string_view path) const { return game / core::path_from_utf8(path); }
    void put_local(std::string_view path, std::string_view bytes) const {
        testsupport::write_file(local(path), bytes);
    }

    core::Result<core::SyncSummary> run(unsigned workers = 6, core::HttpTimeouts timeouts = test_timeouts()) {
        auto client = core::ApiClient::create(server.base_url(), timeouts);
        return core::verify_and_download(client, game, entries, progress, cancel, workers);
    }

    // The Range header of every request for `path`, in order ("" for none).
    std::vector<std::string> range_headers(const std::string& path) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            if (r.path == path)
                out.push_back(r.header("Range"));
        return out;
    }

    std::size_t file_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path.rfind("/api/v1/files/", 0) == 0;
        return n;
    }

    TestServer server;
    TempDir dir;
    fs::path game = dir / "game";
    std::vector<ManifestEntry> entries;
    core::SyncProgress progress;
    std::atomic<bool> cancel{false};
};

}  // namespace testsupport
