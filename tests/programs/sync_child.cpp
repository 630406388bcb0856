// Downloads one file with the engine and waits to be killed: a launcher that
// dies in the middle of a download, for the test that starts it.
//
//   sync_child SERVER_URL GAME_DIR PATH SIZE SHA256
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/server/api_client.hpp"
#include "core/sync/verify_and_download.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: sync_child SERVER_URL GAME_DIR PATH SIZE SHA256\n");
        return 2;
    }
    auto client = core::ApiClient::create(argv[1]);
    std::vector<core::ManifestEntry> entries{
        core::ManifestEntry{argv[5], argv[3], std::strtoull(argv[4], nullptr, 10), 0}};
    core::SyncProgress progress;
    std::atomic<bool> cancel{false};
    auto summary = core::verify_and_download(client, argv[2], entries, progress, cancel, 1);
    if (!summary) {
        std::fprintf(stderr, "%s\n", summary.error().display().c_str());
        return 1;
    }
    return 0;
}
