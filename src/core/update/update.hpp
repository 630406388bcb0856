#pragma once

// The launcher's own update: the digest check against the server, the download
// beside the running executable, the swap, the restart and the clean-up at the
// next start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/release/release_trust.hpp"
#include "core/server/api_client.hpp"
#include "core/server/server_resources.hpp"

namespace core {

// Stands in for the running executable's name when that is not valid UTF-8.
inline constexpr const char* launcher_fallback_name = "Quorvale-Launcher.exe";

struct LauncherUpdateInfo {
    std::string download_url;
    std::optional<std::string> remote_sha256;  // trimmed, lower case
    std::optional<std::string> local_sha256;   // lower case
    bool update_available = false;
};

// Shared between the update task (writer) and the window (reader).
struct UpdateProgress {
    std::atomic<std::uint64_t> downloaded_bytes{0};
    std::atomic<std::uint64_t> total_bytes{0};  // 0 until the server announced a length
    // Set by the window as it closes: the update's requests end within about a second.
    std::atomic<bool> cancel{false};
};

// Far above any real launcher build: a server that sends more is refused, with
// or without a Content-Length, so no origin can fill the disk.
inline constexpr std::uint64_t max_launcher_build_bytes = 256ull << 20;

// The file operations of the swap that another process can make fail for a
// while (the old launcher still holding its file), and the pause between
// attempts. Tests replace them; the defaults are the real ones.
struct UpdateFileOps {
    std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(std::chrono::milliseconds)> sleep;
    // Gives the running build its second name "{name}.old" without moving it, where
    // the new build can then replace it in one step (POSIX); empty where it cannot
    // (Windows), and the running build is renamed aside instead.
    std::function<Result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> link;

    UpdateFileOps();
};

// The first download origin serves launcher builds for the default server (the
// others are tried in order when it fails); any other server serves them itself.
std::string launcher_download_url(const ApiClient& client);

// Never fails: a server that cannot be asked simply reports no digest.
LauncherUpdateInfo check_launcher_update(ApiClient& client, const std::optional<std::string>& local_sha256);

// "{name}.new" and "{name}.old" beside the executable.
std::filesystem::path new_binary_path(const std::filesystem::path& exe_path);
std::filesystem::path old_binary_path(const std::filesystem::path& exe_path);

// Downloads the current build to "{name}.new", checks its size, executable
// signature and digest against `expected_sha256`, then moves the running
// executable aside to "{name}.old" and the new build into its place. The
// running executable is never left missing. With signatures required, the
// build's signature ("<download>.minisig") is fetched first and must name a
// newer build than the running one, and the downloaded file must match it
// before the swap; the digest header then only says that an update exists.
Result<void> download_and_swap(ApiClient& client, const std::filesystem::path& exe_path,
                               std::string_view expected_sha256, UpdateProgress& progress,
                               const UpdateFileOps& ops = {},
                               const ReleaseTrust& trust = ReleaseTrust::built_in());
// The same from these origins in turn until one's build passes every check
// (download_and_swap uses the client's download origins); the last failure when none does.
Result<void> download_and_swap_from(const std::vector<std::string>& origins, ApiClient& client,
                                    const std::filesystem::path& exe_path, std::string_view expected_sha256,
                                    UpdateProgress& progress, const UpdateFileOps& ops,
                                    const ReleaseTrust& trust);

// Starts the (new) executable with "--after-update", our process id, then the
// start-up arguments, in the executable's folder. Returns the new process id.
Result<std::uint32_t> restart_after_update(const std::filesystem::path& exe_path,
                                           const std::vector<std::string>& startup_args);

// At every start: removes a leftover "{name}.new", the previous build and any
// "{name}.old.N" an update used while "{name}.old" was held. Right
// after an update the old process may still hold its file, hence more attempts.
void clean_previous_binary(const std::filesystem::path& exe_path, bool after_update,
                           const UpdateFileOps& ops = {});

// What the self-update task reports: applied (the window then closes), or the
// error's display text.
struct SelfUpdateOutcome {
    bool applied = false;
    std::string error_text;
};

// The self-update task's work, on its own thread. A new build that cannot be
// started is replaced by the previous one again.
SelfUpdateOutcome run_self_update(std::string_view server_url, const std::filesystem::path& exe_path,
                                  std::string_view expected_sha256,
                                  const std::vector<std::string>& startup_args, UpdateProgress& progress,
                                  const UpdateFileOps& ops = {}, HttpTimeouts timeouts = {},
                                  const ReleaseTrust& trust = ReleaseTrust::built_in());

}  // namespace core
