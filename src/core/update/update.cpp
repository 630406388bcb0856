#include "core/update/update.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/net/download_sink.hpp"
#include "core/net/http.hpp"
#include "core/net/http_body.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/release/signed_release.hpp"
#include "core/server/download_origins.hpp"
#include "core/settings/config.hpp"
#include "core/settings/launcher_folders.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// A build is only started once its first bytes show an executable of this
// platform: PE files on Windows, ELF files elsewhere.
#ifdef _WIN32
constexpr std::string_view executable_signature{"MZ", 2};
#else
constexpr std::string_view executable_signature{
    "\x7f"
    "ELF",
    4};
#endif

constexpr int swap_attempts = 6;
constexpr std::chrono::milliseconds retry_step{150};

// Header values are used only when they are plain visible ASCII (tabs allowed).
bool is_visible_ascii(std::string_view value) {
    for (unsigned char c : value)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t'))
            return false;
    return true;
}

std::optional<std::string> readable_header(const HttpResponseHead& head, std::string_view name) {
    auto value = head.headers.get(name);
    if (!value || !is_visible_ascii(*value))
        return std::nullopt;
    return value;
}

fs::path sibling(const fs::path& exe_path, std::string_view suffix) {
    const fs::path file = exe_path.filename();
    std::string name = path_is_unicode(file) ? path_to_text(file) : std::string(launcher_fallback_name);
    name += suffix;
    return exe_path.parent_path() / path_from_utf8(name);
}

#ifndef _WIN32
// The new build gets the running executable's permission bits, so it can be started.
Result<void> make_executable_like(const fs::path& path, const fs::path& exe_path) {
    std::error_code ec;
    fs::perms perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    if (auto status = fs::status(exe_path, ec); !ec && fs::exists(status))
        perms = status.permissions() & fs::perms::all;
    fs::permissions(path, perms | fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                    fs::perm_options::replace, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}
#endif

// The build's signature, fetched before the build itself: a build that is not
// signed, or not newer than the running one, is never downloaded.
Result<ReleaseSignature> launcher_signature(ApiClient& client, const std::string& url,
                                            const ReleaseTrust& trust, const std::atomic<bool>* cancel) {
    auto signature = fetch_release_signature(client.agent(), url, trust, std::string(launcher_build_name),
                                             nullptr, cancel);
    if (!signature)
        return signature;
    auto build = signed_build_number(*signature, trust);
    if (!build)
        return fail(build.error());
    // Only now is the offered build known to be newer; a digest says only "different".
    spdlog::info(
        "self-update: a newer launcher build is offered: build {} signed by key {} (this is build {})",
        *build, key_id_text(signature->key().id), trust.build_number);
    return signature;
}

// Checked on the file as it lies on the disk, which is what will be started.
Result<void> matches_signature(const ReleaseSignature& signature, const fs::path& file) {
    return blake2b_512_file(file).and_then(
        [&](const Blake2b512& digest) { return signature.check_file(digest); });
}

// "{name}.old", or while an earlier one stays (an older launcher still runs
// from it, a scanner holds it) the first free "{name}.old.N": a held file must
// not fail every later update.
fs::path free_old_path(const fs::path& exe_path) {
    fs::path path = old_binary_path(exe_path);
    std::error_code ec;
    for (int n = 2; n < 100 && fs::exists(fs::symlink_status(path, ec)); ++n)
        path = sibling(exe_path, ".old." + std::to_string(n));
    return path;
}

// Every "{name}.old.N" beside the executable.
std::vector<fs::path> numbered_old_paths(const fs::path& exe_path) {
    const std::string prefix = path_to_text(old_binary_path(exe_path).filename()) + ".";
    std::vector<fs::path> found;
    std::error_code ec;
    const fs::path folder = exe_path.has_parent_path() ? exe_path.parent_path() : fs::path(".");
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_text(it->path().filename());
        if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.find_first_not_of("0123456789", prefix.size()) == std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

// The swap. The old process may still hold its file for a moment (Windows
// refuses to rename a locked file), so moving it aside is retried.
// Returns where the previous build now is.
Result<fs::path> swap_into_place(const fs::path& exe_path, const fs::path& new_path, const fs::path& old_path,
                                 const UpdateFileOps& ops) {
    remove_quietly(old_path);
    bool moved_aside = false;
    bool linked = false;
    std::error_code ec;
    // Renaming the running build aside leaves its path empty until the new one
    // arrives; a process killed in between would leave no launcher to start.
    // Where possible the previous build only gets its second name, and the new
    // one replaces it in one step.
    if (ops.link && fs::exists(exe_path, ec) && ops.link(exe_path, old_path))
        linked = true;
    if (!linked && fs::exists(exe_path, ec)) {
        Result<void> renamed = ops.rename(exe_path, old_path);
        for (int attempt = 1; !renamed && attempt < swap_attempts; ++attempt) {
            ops.sleep(retry_step * attempt);
            renamed = ops.rename(exe_path, old_path);
        }
        if (!renamed) {
            remove_quietly(new_path);
            return fail(renamed.error());
        }
        moved_aside = true;
    }
    if (auto placed = ops.rename(new_path, exe_path); !placed) {
        if (moved_aside)
            (void)ops.rename(old_path, exe_path);
        if (linked)
            remove_quietly(old_path);
        remove_quietly(new_path);
        return fail(placed.error());
    }
    return old_path;
}

}  // namespace

UpdateFileOps::UpdateFileOps()
    : rename(platform::rename_replace),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {
#ifndef _WIN32
    link = [](const fs::path& from, const fs::path& to) -> Result<void> {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec)
            return fail(LauncherError::io(ec));
        return {};
    };
#endif
}

std::string launcher_download_url(const ApiClient& client) {
    return download_origins(client).front().append(launcher_download_path);
}

fs::path new_binary_path(const fs::path& exe_path) {
    return sibling(exe_path, ".new");
}

fs::path old_binary_path(const fs::path& exe_path) {
    return sibling(exe_path, ".old");
}

LauncherUpdateInfo check_launcher_update(ApiClient& client, const std::optional<std::string>& local_sha256) {
    LauncherUpdateInfo info;
    info.download_url = launcher_download_url(client);
    auto head = client.agent().perform({.method = HttpMethod::Head, .url = info.download_url});
    if (head && head->status >= 200 && head->status <= 299) {
        if (auto digest = readable_header(*head, "x-launcher-sha256"))
            info.remote_sha256 = ascii_lower(trim(*digest));
    }
    if (local_sha256)
        info.local_sha256 = ascii_lower(*local_sha256);
    info.update_available =
        info.remote_sha256 && info.local_sha256 && !iequals_ascii(*info.remote_sha256, *info.local_sha256);
    return info;
}

namespace {

// One origin's build streamed into "{name}.new": everything about the response
// is checked before the first byte is written, and the body is capped whether
// or not the server announces its length.
struct BuildAttempt {
    const std::string& url;
    const fs::path& exe_path;
    const fs::path& new_path;
    const std::string& expected;
    UpdateProgress& progress;
    DownloadSink file;
    std::optional<LauncherError> failure;  // the reason a callback stopped the transfer
    bool accepted = false;                 // a 2xx response whose header agreed
    bool announced = false;                // with a Content-Length

    bool on_head(const HttpResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            failure = LauncherError::server(head.status, "failed to download launcher update");
            return false;
        }
        if (auto header = readable_header(head, "x-launcher-sha256");
            header && !iequals_ascii(trim(*header), expected)) {
            failure = LauncherError::verification(
                url, "server header sha256 (" + *header + ") does not match expected (" + expected + ")");
            return false;
        }
        // A server that keeps sending past what it announced, or past any real
        // build when it announces nothing, is stopped instead of filling the disk.
        const auto length = head.content_length();
        if (length && *length > max_launcher_build_bytes) {
            failure = too_large();
            return false;
        }
        announced = length.has_value();
        file.limit(length.value_or(max_launcher_build_bytes));
        progress.total_bytes = length.value_or(0);
        if (auto opened = file.open_new(new_path); !opened) {
            failure = opened.error();
            return false;
        }
#ifndef _WIN32
        if (auto made = make_executable_like(new_path, exe_path); !made) {
            failure = made.error();
            return false;
        }
#endif
        accepted = true;
        return true;
    }

    bool on_chunk(std::string_view chunk) {
        if (auto written = file.write(chunk); !written) {
            const bool past_cap = !announced && written.error().is<LauncherError::Verification>();
            failure = past_cap ? too_large() : written.error();
            return false;
        }
        progress.downloaded_bytes = file.size();
        return true;
    }

    LauncherError too_large() const {
        return LauncherError::verification(
            path_to_text(new_path),
            "launcher build larger than " + std::to_string(max_launcher_build_bytes >> 20) + " MiB");
    }

    // The transfer's end as a result; the file is closed either way.
    Result<void> finish(const Result<HttpResponseHead>& response) {
        if (failure || !response) {
            file.abandon();
            if (failure)
                return fail(*failure);
            return fail(broken_body_error(response.error(), accepted));
        }
        return file.close();
    }

    // What was written must be a build of this platform with the expected digest.
    Result<void> check() {
        const std::string new_text = path_to_text(new_path);
        if (file.size() == 0)
            return fail(LauncherError::verification(new_text, "downloaded launcher update was empty"));
        if (file.leading().substr(0, executable_signature.size()) != executable_signature)
            return fail(LauncherError::verification(
                new_text, "downloaded launcher binary has invalid executable header"));
        return file.verify(std::nullopt, expected);
    }
};

// One origin's build into "{name}.new", checked against the digest and the
// signature. Whatever fails, no "{name}.new" is left behind.
Result<void> fetch_build(ApiClient& client, const std::string& url, const fs::path& exe_path,
                         const std::string& expected, UpdateProgress& progress, const ReleaseTrust& trust) {
    const fs::path new_path = new_binary_path(exe_path);
    std::optional<ReleaseSignature> signature;
    if (trust.required) {
        auto fetched = launcher_signature(client, url, trust, &progress.cancel);
        if (!fetched)
            return fail(fetched.error());
        signature = std::move(*fetched);
    }
    BuildAttempt attempt{url, exe_path, new_path, expected, progress, DownloadSink(path_to_text(new_path))};
    // Bounded by a stall time-out only: a large build on a slow line may take
    // longer than any fixed limit and still be fine.
    auto response = client.agent().perform(
        {.method = HttpMethod::Get,
         .url = url,
         .timeout = TimeoutKind::Stall,
         .limited = true,
         .cancel = &progress.cancel},
        [&](const HttpResponseHead& head) { return attempt.on_head(head); },
        [&](std::string_view chunk) { return attempt.on_chunk(chunk); });
    auto checked = attempt.finish(response).and_then([&] { return attempt.check(); }).and_then([&] {
        return signature ? matches_signature(*signature, new_path) : Result<void>{};
    });
    if (!checked)
        remove_quietly(new_path);
    return checked;
}

}  // namespace

namespace {

// download_and_swap_from, returning where the previous build now is.
Result<fs::path> download_and_place(const std::vector<std::string>& origins, ApiClient& client,
                                    const fs::path& exe_path, std::string_view expected_sha256,
                                    UpdateProgress& progress, const UpdateFileOps& ops,
                                    const ReleaseTrust& trust) {
    const std::string expected = ascii_lower(trim(expected_sha256));
    if (expected.size() != 64)
        return fail(LauncherError::verification(path_to_text(exe_path), "invalid expected launcher sha256"));

    const fs::path new_path = new_binary_path(exe_path);
    // Mirrors in order: the digest and the signature decide, so any origin's build will do.
    Result<void> fetched = fail(LauncherError::network("no download origin"));
    for (const std::string& origin : origins) {
        if (progress.cancel.load())
            return fail(LauncherError::cancelled());
        remove_quietly(new_path);
        fetched = fetch_build(client, origin + std::string(launcher_download_path), exe_path, expected,
                              progress, trust);
        if (fetched) {
            remove_quietly(old_binary_path(exe_path));
            return swap_into_place(exe_path, new_path, free_old_path(exe_path), ops);
        }
        spdlog::warn("self-update: no build taken from {}: {}", origin, fetched.error().display());
    }
    return fail(fetched.error());
}

}  // namespace

Result<void> download_and_swap(ApiClient& client, const fs::path& exe_path, std::string_view expected_sha256,
                               UpdateProgress& progress, const UpdateFileOps& ops,
                               const ReleaseTrust& trust) {
    return download_and_swap_from(download_origins(client), client, exe_path, expected_sha256, progress, ops,
                                  trust);
}

Result<void> download_and_swap_from(const std::vector<std::string>& origins, ApiClient& client,
                                    const fs::path& exe_path, std::string_view expected_sha256,
                                    UpdateProgress& progress, const UpdateFileOps& ops,
                                    const ReleaseTrust& trust) {
    return download_and_place(origins, client, exe_path, expected_sha256, progress, ops, trust)
        .transform([](auto&&) {});
}

Result<std::uint32_t> restart_after_update(const fs::path& exe_path,
                                           const std::vector<std::string>& startup_args) {
    std::vector<std::string> args{"--after-update", std::to_string(platform::current_process_id())};
    args.insert(args.end(), startup_args.begin(), startup_args.end());
    const fs::path working_dir = exe_path.has_parent_path() ? exe_path.parent_path() : fs::path();
    return platform::start_process(exe_path, args, working_dir);
}

void clean_previous_binary(const fs::path& exe_path, bool after_update, const UpdateFileOps& ops) {
    remove_quietly(new_binary_path(exe_path));
    for (const auto& stale : numbered_old_paths(exe_path))
        remove_quietly(stale);
    const fs::path old_path = old_binary_path(exe_path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(old_path, ec)))
        return;
    // Right after an update the previous launcher may still be ending and hold its file.
    const int attempts = after_update ? 30 : 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        fs::remove(old_path, ec);
        if (!ec || attempt == attempts)
            return;
        ops.sleep(retry_step);
    }
}

SelfUpdateOutcome run_self_update(std::string_view server_url, const fs::path& exe_path,
                                  std::string_view expected_sha256,
                                  const std::vector<std::string>& startup_args, UpdateProgress& progress,
                                  const UpdateFileOps& ops, HttpTimeouts timeouts,
                                  const ReleaseTrust& trust) {
    // Nothing is downloaded that could not be put in place; the player is told what helps.
    if (auto writable = platform::probe_folder_writable(exe_path.parent_path()); !writable) {
        spdlog::warn("self-update: {} cannot be written: {}", path_to_text(exe_path.parent_path()),
                     writable.error().display());
        return {false, unwritable_launcher_folder_text};
    }
    ApiClient client = ApiClient::create(server_url, timeouts);
    spdlog::info("self-update: downloading {}", launcher_download_url(client));
    auto previous =
        download_and_place(download_origins(client), client, exe_path, expected_sha256, progress, ops, trust);
    if (!previous)
        return {false, previous.error().display()};
    spdlog::info("self-update: {} bytes checked, the new build is in place",
                 progress.downloaded_bytes.load());
    auto started = restart_after_update(exe_path, startup_args);
    if (!started) {
        // A build that cannot start (a virus scanner quarantined it, say) must not
        // stay where the player's shortcut points: the previous one goes back.
        auto restored = ops.rename(*previous, exe_path);
        spdlog::warn("self-update: the new build did not start ({}); previous build {}",
                     started.error().display(), restored ? "put back" : "not put back");
        return {false, started.error().display() +
                           (restored ? "; the previous build is back in place"
                                     : "; the previous build is at " + path_to_text(*previous))};
    }
    spdlog::info("self-update: the new build runs as process {}", *started);
    return {true, {}};
}

}  // namespace core
