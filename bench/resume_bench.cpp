// Measures what continuing an interrupted download saves: a file (1 GiB by
// default) is cut off at half by the server, then the time to finish it by
// continuing the kept partial is compared with the time of downloading it again
// from byte 0. Everything runs on 127.0.0.1, the server in this process.
//
//   qv_resume_bench WORK_DIR [--mib N] [--rounds R]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/sha256.hpp"
#include "core/server/api_client.hpp"
#include "core/sync/verify_and_download.hpp"

namespace fs = std::filesystem;

namespace {

// The byte at `offset` of the served file: varied, cheap, and the same for any range.
void fill(char* out, std::size_t offset, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
        out[i] = static_cast<char>(x >> 56);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_resume_bench WORK_DIR [--mib N] [--rounds R]\n");
        return 2;
    }
    const fs::path work = argv[1];
    std::uint64_t mib = 1024;
    int rounds = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--mib")
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--rounds")
            rounds = std::atoi(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    const std::uint64_t size = mib << 20;
    const std::uint64_t half = size / 2;

    std::vector<char> piece(1 << 20);
    core::Sha256 sha;
    for (std::uint64_t at = 0; at < size; at += piece.size()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        fill(piece.data(), at, n);
        sha.update(piece.data(), n);
    }
    const std::vector<core::ManifestEntry> entries{core::ManifestEntry{sha.finish_hex(), "big.pak", size, 0}};

    // While `cut` is set the server drops every whole-file answer at half and
    // refuses ranges, so the run that meets it fails with a half partial kept.
    std::atomic<bool> cut{false};
    std::atomic<int> ranges_served{0};
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get("/api/v1/files/big.pak", [&](const httplib::Request& req, httplib::Response& res) {
        const bool ranged = !req.ranges.empty();
        if (cut && ranged) {
            res.status = 503;
            return;
        }
        if (ranged)
            ++ranges_served;
        // httplib cuts the body to a single range itself and answers 206 with its Content-Range.
        std::size_t limit = cut ? half : size;
        res.set_content_provider(
            size, "application/octet-stream",
            [limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= limit)
                    return false;
                std::vector<char> out(std::min<std::size_t>({length, 65536, limit - offset}));
                fill(out.data(), offset, out.size());
                return sink.write(out.data(), out.size());
            });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto client = core::ApiClient::create("http://127.0.0.1:" + std::to_string(port));

    auto sync = [&](const fs::path& game) {
        core::SyncProgress progress;
        std::atomic<bool> cancel{false};
        return core::verify_and_download(client, game, entries, progress, cancel, 1);
    };

    int status = 0;
    std::printf("file_mib=%llu interrupted_at_mib=%llu\n", static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>(half >> 20));
    for (int round = 1; round <= rounds && status == 0; ++round) {
        const fs::path game = work / "resume-bench-game";
        fs::remove_all(game);

        cut = true;
        if (sync(game)) {
            std::fprintf(stderr, "the interrupted run did not fail\n");
            status = 1;
            break;
        }
        std::error_code ec;
        const std::uint64_t kept = fs::file_size(game / "big.pak.part", ec);
        cut = false;
        ranges_served = 0;
        auto start = std::chrono::steady_clock::now();
        auto resumed = sync(game);
        const double resume_seconds = seconds_since(start);
        if (ranges_served != 1) {
            std::fprintf(stderr, "the second run did not continue the partial\n");
            status = 1;
            break;
        }

        fs::remove_all(game);
        start = std::chrono::steady_clock::now();
        auto fresh = sync(game);
        const double fresh_seconds = seconds_since(start);
        if (!resumed || !fresh || resumed->bytes_downloaded != size || fresh->bytes_downloaded != size) {
            std::fprintf(stderr, "a download failed: %s\n",
                         !resumed ? resumed.error().display().c_str()
                         : !fresh ? fresh.error().display().c_str()
                                  : "wrong byte count");
            status = 1;
            break;
        }
        std::printf("round=%d kept_partial_mib=%.1f resume_seconds=%.3f start_over_seconds=%.3f ratio=%.2f\n",
                    round, static_cast<double>(kept) / 1048576.0, resume_seconds, fresh_seconds,
                    fresh_seconds / resume_seconds);
        std::fflush(stdout);
        fs::remove_all(game);
    }
    server.stop();
    listener.join();
    return status;
}
