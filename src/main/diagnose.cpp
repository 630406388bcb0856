/*
 * Writes the --diagnose report to a stream in a fixed order. It covers the build and system, the
 * trust lines, folder warnings, settings, the game folder and installed version, then the server
 * line and the manifest comparison (both wait for the network), and finally the end of the log.
 * The one-argument print_diagnosis builds a ReleaseTrust from the state file in the base folder
 * and hands it to the three-argument form. A section that fails prints its error as a line and the
 * report goes on.
 */
#include "main/diagnose.hpp"

#include <system_error>

#include "core/base/text.hpp"
#include "core/net/http.hpp"
#include "core/platform/platform.hpp"
#include "core/release/build_identity.hpp"
#include "core/release/signed_release.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "core/server/manifest.hpp"
#include "core/settings/log_file.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"

#ifndef QV_BUILD_TYPE
// With no build type defined, build_text prints "no build type" in its place.
#define QV_BUILD_TYPE ""
#endif

namespace launcher {

namespace {

// Clang also defines __GNUC__, so it has to be tested first or it would be reported as GCC.
std::string compiler_text() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_VER);
#else
    return "unknown compiler";
#endif
}

// Yields the version followed by the parenthesised build type, compiler and HTTP library version,
// separated by commas.
std::string build_text() {
    const std::string type = QV_BUILD_TYPE;
    return std::string(core::launcher_version) + " (" + (type.empty() ? "no build type" : type) + ", " +
           compiler_text() + ", " + core::http_library_version() + ")";
}

const char* yes_no(bool value) {
    return value ? "true" : "false";
}

void print_settings(const ui::AppStartup& state, std::ostream& out) {
    const auto& c = state.config;
    std::error_code ec;
    // The error code is ignored, so a path that cannot be checked is reported as not found.
    const bool found = std::filesystem::exists(state.config_path, ec);
    out << "Settings   : " << core::path_to_text(state.config_path)
        << (found ? " (found)" : " (not found: defaults)") << "\n";
    out << "  server_url           = " << c.server_url << "\n";
    out << "  game_dir             = " << core::path_to_text(c.game_dir) << "\n";
    out << "  language             = " << c.language << "\n";
    out << "  resolution           = " << c.resolution << "\n";
    out << "  windowed             = " << yes_no(c.windowed) << "\n";
    out << "  remember_login       = " << yes_no(c.remember_login) << "\n";
    out << "  auto_update_launcher = " << yes_no(c.auto_update_launcher) << "\n";
    out << "  saved_username       = " << c.saved_username.value_or("(none)") << "\n";
    // The token signs the player in: only whether one is stored is any business of support.
    out << "  saved_token          = " << (c.saved_token ? "stored (not shown)" : "(none)") << "\n";
}

void print_game_files(const ui::AppStartup& state, const std::filesystem::path& game_dir,
                      const core::ReleaseTrust& trust, std::ostream& out) {
    // A fresh client for the configured server URL, which already includes any --server override.
    core::ApiClient client = core::ApiClient::create(state.config.server_url);
    // The manifest is fetched signed exactly when the trust requires it, so the comparison uses
    // the same manifest a sync would accept.
    auto entries = trust.required ? core::fetch_signed_manifest(client, trust) : core::fetch_manifest(client);
    if (!entries) {
        // A sync would refuse this manifest too: the files are not compared against it.
        if (trust.required && entries.error().is<core::LauncherError::Verification>())
            out << "Game files : not checked: the server's release is refused, as a sync would refuse it ("
                << entries.error().display() << ")\n";
        else
            out << "Game files : not checked (" << entries.error().display() << ")\n";
        return;
    }
    // Returns indices into entries, checked with the same worker count as the sync task.
    const auto differing = core::find_differing_entries(game_dir, *entries, core::sync_task_workers);
    if (differing.empty()) {
        out << "Game files : all " << entries->size() << " listed files match the manifest\n";
        return;
    }
    out << "Game files : " << differing.size() << " of " << entries->size()
        << " listed files are missing or differ from the manifest:\n";
    // At most diagnosis_listed_files paths are named. With 130 differing files, 100 paths are
    // printed, then "… and 30 more".
    for (std::size_t i = 0; i < differing.size() && i < diagnosis_listed_files; ++i)
        out << "  " << (*entries)[differing[i]].path << "\n";
    if (differing.size() > diagnosis_listed_files)
        out << "  … and " << differing.size() - diagnosis_listed_files << " more\n";
}

void print_log_tail(const ui::AppStartup& state, std::ostream& out) {
    out << "Log file   : " << core::path_to_text(core::log_file_path(state.base_dir)) << "\n";
    // Reads up to diagnosis_log_lines lines from the end of the log. A missing or unreadable log
    // yields the error line instead.
    auto lines = core::read_log_tail(state.base_dir, diagnosis_log_lines);
    if (!lines) {
        out << "(no log: " << lines.error().display() << ")\n";
        return;
    }
    out << "--- last " << lines->size() << " lines of the log ---\n";
    for (const auto& line : *lines)
        out << line << "\n";
    out << "--- end of the log ---\n";
}

}  // namespace

// Each line starts with a fixed-width label so the values line up with the rest of the report.
std::vector<std::string> trust_report_lines(const core::BuildIdentity& identity) {
    return {
        "Build No.  : " + std::to_string(identity.build_number) + " (commit " + identity.commit + ")",
        "Release key: " + core::release_keys_text(identity),
        "Def. server: " + identity.server_origin,
        "Downloads  : " + core::origins_text(identity.download_origins) +
            " (with the default server; another server serves its own files)",
        "Extra CA   : " + core::extra_ca_text(identity),
    };
}

void print_diagnosis(const ui::AppStartup& state, std::ostream& out) {
    // The trust reads the release state file in the base folder. It is marked read_only, in
    // keeping with the report writing nothing.
    auto trust = core::ReleaseTrust::built_in(state.base_dir / core::release_state_file_name);
    trust.read_only = true;
    print_diagnosis(state, out, trust);
}

void print_diagnosis(const ui::AppStartup& state, std::ostream& out, const core::ReleaseTrust& trust) {
    // A relative configured game folder is resolved against the base folder, matching what the
    // window and the check-only report use.
    const auto game_dir = core::resolve_game_dir(state.config.game_dir, state.base_dir);
    out << "Quorvale Launcher v" << core::launcher_version << " diagnostic report\n";
    out << "Build      : " << build_text() << "\n";
    out << "System     : " << core::platform::os_description() << "\n";
    for (const auto& line : trust_report_lines(core::built_in_identity()))
        out << line << "\n";
    out << "Base Dir   : " << core::path_to_text(state.base_dir) << "\n";
    for (auto warning : core::folder_warnings(state.folders, game_dir))
        out << "Warning    : " << core::folder_warning_text(warning, state.folders, game_dir) << "\n";
    print_settings(state, out);
    out << "Game Dir   : " << core::path_to_text(game_dir) << "\n";
    // Without a version marker in the game folder, a placeholder is printed instead of failing.
    out << "Installed  : " << core::read_installed_version(game_dir).value_or("(no version marker)") << "\n";
    out.flush();  // the server line and the manifest wait for the network
    core::print_server_line(state.config.server_url, out);
    out.flush();
    print_game_files(state, game_dir, trust, out);
    print_log_tail(state, out);
    out.flush();
}

}  // namespace launcher
