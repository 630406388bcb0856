// Does one piece of the launcher's work exactly as the launcher does it, for a
// test that kills it with SIGKILL at a random moment:
//
//   kill_child sync SERVER_URL GAME_DIR VERSION      the synchronisation task's body
//   kill_child save CONFIG_PATH TOKEN_LENGTH         settings saves, two records in turn, until killed
//   kill_child update SERVER_URL EXE_PATH SHA256 [PAUSE_MS]
//                                                    the self-update task's body; with PAUSE_MS
//                                                    every step of the swap is followed by that
//                                                    pause, so a kill can land between them
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/platform/platform.hpp"
#include "core/settings/config.hpp"
#include "core/sync/run_sync.hpp"
#include "core/update/update.hpp"

namespace {

// The two records the save loop writes; the kill test builds the same ones.
core::LauncherConfig record(bool second, std::size_t token_length) {
    core::LauncherConfig config = core::LauncherConfig::defaults();
    if (second) {
        config.language = "de";
        config.resolution = "1920x1080";
        config.saved_username = "player";
        config.saved_token = std::string(token_length, 't');
    }
    return config;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sync" && argc == 5) {
        auto progress = std::make_shared<core::SyncProgress>();
        progress->phase = core::SyncPhase::FetchingManifest;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        auto outcome = core::run_sync(argv[2], argv[3], std::string(argv[4]), progress, cancel);
        if (!outcome.result) {
            std::fprintf(stderr, "%s\n", outcome.result.error().display().c_str());
            return 1;
        }
        return 0;
    }
    if (mode == "save" && argc == 4) {
        const std::size_t token_length = std::strtoull(argv[3], nullptr, 10);
        for (bool second = true;; second = !second) {
            if (auto saved = core::save_config(record(second, token_length), argv[2]); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().display().c_str());
                return 1;
            }
        }
    }
    if (mode == "update" && (argc == 5 || argc == 6)) {
        core::UpdateFileOps ops;
        if (argc == 6) {
            const std::chrono::milliseconds pause(std::strtoll(argv[5], nullptr, 10));
            auto rename = ops.rename;
            ops.rename = [rename, pause](const std::filesystem::path& from, const std::filesystem::path& to) {
                auto renamed = rename(from, to);
                std::this_thread::sleep_for(pause);
                return renamed;
            };
            if (ops.link) {
                auto link = ops.link;
                ops.link = [link, pause](const std::filesystem::path& from, const std::filesystem::path& to) {
                    auto linked = link(from, to);
                    std::this_thread::sleep_for(pause);
                    return linked;
                };
            }
        }
        core::UpdateProgress progress;
        auto outcome = core::run_self_update(argv[2], argv[3], argv[4], {}, progress, ops);
        if (!outcome.applied) {
            std::fprintf(stderr, "%s\n", outcome.error_text.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: kill_child sync SERVER_URL GAME_DIR VERSION | save CONFIG_PATH TOKEN_LENGTH | "
                 "update SERVER_URL EXE_PATH SHA256 [PAUSE_MS]\n");
    return 2;
}
