// Runs one synchronisation (manifest, verification, downloads) against a server
// and prints how long each part took.
//
//   qv_sync_bench SERVER_URL GAME_DIR [--workers N] [--expect fresh|warm] [--flush] [--ca FILE]
//
// --expect fresh fails unless every file was downloaded, --expect warm fails
// unless none was, so a timing never silently measures the wrong thing.
// --flush ends with what a synchronisation does before it records the
// version: the game folder's file system written back to the disk.
// --ca trusts the PEM certificate in FILE as well as the system's, for a
// benchmark server over HTTPS with a certificate of its own making.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/platform/platform.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"
#include "core/sync/verify_and_download.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: qv_sync_bench SERVER_URL GAME_DIR [--workers N] [--expect fresh|warm] [--flush] "
                     "[--ca FILE]\n");
        return 2;
    }
    const std::string server = argv[1];
    const std::filesystem::path game_dir = argv[2];
    unsigned workers = 6;
    std::string expect;
    std::string ca_file;
    bool flush = false;
    for (int i = 3; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--flush") {
            flush = true;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "option %s needs a value\n", flag.c_str());
            return 2;
        } else if (flag == "--workers") {
            workers = static_cast<unsigned>(std::atoi(argv[++i]));
        } else if (flag == "--expect") {
            expect = argv[++i];
        } else if (flag == "--ca") {
            ca_file = argv[++i];
        } else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }

    std::string ca_pem;
    if (!ca_file.empty()) {
        std::ifstream in(ca_file, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        ca_pem = pem.str();
        if (!in || ca_pem.empty()) {
            std::fprintf(stderr, "cannot read %s\n", ca_file.c_str());
            return 2;
        }
    }

    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto start = Clock::now();
    auto client = core::ApiClient::create(server);
    if (!ca_pem.empty())
        client.agent().trust_certificates(ca_pem);
    // As a sync task does: the manifest's connection stays open for the small files.
    core::HttpBatch batch(client.agent().timeouts(), client.agent().trusted_certificates(),
                          std::clamp(workers, 1u, core::max_sync_workers));
    auto entries = core::fetch_manifest(client, &batch);
    if (!entries) {
        std::fprintf(stderr, "manifest: %s\n", entries.error().display().c_str());
        return 1;
    }
    const auto fetched = Clock::now();
    core::SyncProgress progress;
    std::atomic<bool> cancel{false};
    core::SyncOptions options;
    options.open_batch = &batch;
    auto summary = core::verify_and_download(client, game_dir, *entries, progress, cancel, workers, options);
    const auto engine_end = Clock::now();
    // What a synchronisation does before it records the version: every placed file onto the disk.
    if (flush && summary && !core::platform::sync_file_system(game_dir)) {
        std::fprintf(stderr, "flush failed\n");
        return 1;
    }
    const auto end = Clock::now();
    if (!summary) {
        std::fprintf(stderr, "sync: %s\n", summary.error().display().c_str());
        return 1;
    }
    std::printf(
        "total_seconds=%.4f manifest_seconds=%.4f engine_seconds=%.4f flush_seconds=%.4f files=%llu "
        "downloaded=%llu bytes=%llu\n",
        seconds(end - start), seconds(fetched - start), seconds(engine_end - fetched),
        seconds(end - engine_end), static_cast<unsigned long long>(summary->total_files),
        static_cast<unsigned long long>(summary->files_downloaded),
        static_cast<unsigned long long>(summary->bytes_downloaded));
    if (expect == "fresh" && summary->files_downloaded != summary->total_files) {
        std::fprintf(stderr, "expected a fresh install, but only %llu of %llu files were downloaded\n",
                     static_cast<unsigned long long>(summary->files_downloaded),
                     static_cast<unsigned long long>(summary->total_files));
        return 1;
    }
    if (expect == "warm" && summary->files_downloaded != 0) {
        std::fprintf(stderr, "expected verification only, but %llu files were downloaded\n",
                     static_cast<unsigned long long>(summary->files_downloaded));
        return 1;
    }
    return 0;
}
