#include "main/startup.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"
#include "core/server/api.hpp"
#include "core/settings/log_file.hpp"
#include "core/update/update.hpp"
#include "main/diagnose.hpp"
#include "ui/window/window.hpp"

namespace launcher {

namespace {

void install_logger() {
    // Standard output first: the window tests read its debug records there.
    // SPDLOG_LEVEL filters, default info; the log file gets the same records.
    auto logger =
        std::make_shared<spdlog::logger>("veyl-launcher", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
    // Records are rare at the default level; at debug level a reader (a test
    // driving the window) must see each one as it happens.
    logger->flush_on(spdlog::level::trace);
}

// Where this run is recorded, for the support log.
void log_start(const ui::AppStartup& state, const CliArgs& cli) {
    spdlog::info("Quorvale Launcher v{} starting{} on {}", core::launcher_version,
                 cli.after_update_pid ? " after a self-update" : "", core::platform::os_description());
    std::error_code ec;
    const bool settings_found = std::filesystem::exists(state.config_path, ec);
    const auto game_dir = core::resolve_game_dir(state.config.game_dir, state.base_dir);
    spdlog::info("base folder {}; settings {} ({}); game folder {}; server {}",
                 core::path_to_text(state.base_dir), core::path_to_text(state.config_path),
                 settings_found ? "found" : "not found, defaults", core::path_to_text(game_dir),
                 state.config.server_url);
    if (state.folders.probe_error)
        spdlog::warn("the launcher's folder {} cannot be written: {}",
                     core::path_to_text(state.folders.launcher_dir), *state.folders.probe_error);
    for (auto warning : core::folder_warnings(state.folders, game_dir))
        spdlog::warn("{}", core::folder_warning_text(warning, state.folders, game_dir));
}

}  // namespace

void attach_log_file(ui::AppStartup& state) {
    auto sink = core::open_log_file(core::log_file_path(state.base_dir));
    if (!sink) {
        state.log_file_error = sink.error().display();
        spdlog::warn("no log file {}: {}", core::path_to_text(core::log_file_path(state.base_dir)),
                     *state.log_file_error);
        return;
    }
    // Start-up runs before any other thread: the sink list may still change.
    spdlog::default_logger()->sinks().push_back(std::move(*sink));
}

std::filesystem::path find_base_dir() {
    if (auto exe = core::platform::current_executable_path(); exe && exe->has_parent_path())
        return exe->parent_path();
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec)
        return cwd;
    return ".";
}

void choose_folders(ui::AppStartup& state, const std::filesystem::path& launcher_dir) {
    state.folders = core::gather_folder_facts(launcher_dir);
    state.base_dir = core::data_folder(state.folders);
    state.config_path = state.base_dir / core::config_file_name;
    std::error_code ec;
    const bool data_settings = std::filesystem::exists(state.config_path, ec);
    const bool launcher_settings = std::filesystem::exists(launcher_dir / core::config_file_name, ec);
    state.config = core::load_config(core::settings_to_read(state.folders, data_settings, launcher_settings));
}

std::vector<std::string> apply_overrides(const CliArgs& cli, core::LauncherConfig& config) {
    std::vector<std::string> startup_args;
    if (cli.server) {
        std::string_view url = core::trim(*cli.server);
        while (!url.empty() && url.back() == '/')
            url.remove_suffix(1);
        startup_args.push_back("--server");
        startup_args.emplace_back(url);
        config.server_url = std::string(url);
    }
    if (cli.game_dir) {
        startup_args.push_back("--game-dir");
        startup_args.push_back(core::path_to_text(*cli.game_dir));
        config.game_dir = *cli.game_dir;
    }
    if (cli.no_auto_update)
        config.auto_update_launcher = false;
    return startup_args;
}

void print_config_report(const ui::AppStartup& state, std::ostream& out) {
    const auto& c = state.config;
    out << "Quorvale Launcher v" << core::launcher_version << "\n";
    out << "Server URL : " << c.server_url << "\n";
    out << "Game Dir   : " << core::path_to_text(core::resolve_game_dir(c.game_dir, state.base_dir)) << "\n";
    out << "Resolution : " << c.resolution << " (windowed=" << (c.windowed ? "true" : "false") << ")\n";
    out << "Language   : " << c.language << "\n";
}

namespace {

// The window has waited for its tasks; a game started on Linux may outlive us
// with a thread that reaps it. The process ends here, without static
// destructors, once the output is out.
[[noreturn]] void end_process(int status) {
    spdlog::default_logger()->flush();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// Right after a self-update the previous launcher is still ending and holds
// the lock for a moment.
core::Result<core::platform::InstanceLock> claim_instance(const std::filesystem::path& base_dir,
                                                          bool after_update) {
    const int attempts = after_update ? 100 : 1;
    auto lock = core::platform::claim_instance_lock(base_dir);
    for (int attempt = 1; attempt < attempts && lock && !lock->held(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lock = core::platform::claim_instance_lock(base_dir);
    }
    return lock;
}

}  // namespace

int run(const std::vector<std::string>& args) {
    install_logger();

    auto parsed = parse_command_line(args);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const CliArgs& cli = std::get<CliArgs>(parsed);

    // The build that started us ends right after; its file and its lock are
    // free once it has, so it is waited for rather than polled.
    if (cli.after_update_pid &&
        !core::platform::wait_for_process_exit(*cli.after_update_pid, std::chrono::seconds(10)))
        spdlog::warn("the previous launcher (process {}) still runs", *cli.after_update_pid);
    // A previous self-update leaves the old build beside us; it goes before anything else runs.
    if (auto exe = core::platform::current_executable_path())
        core::clean_previous_binary(*exe, cli.after_update_pid.has_value());

    // What start-up hands to the window (or to the check-only report).
    ui::AppStartup state;
    choose_folders(state, find_base_dir());
    state.startup_args = apply_overrides(cli, state.config);
    state.initial_tab = cli.initial_tab;

    if (cli.check_only) {
        print_config_report(state, std::cout);
        std::cout.flush();  // the server line may wait for the network
        core::print_server_line(state.config.server_url, std::cout);
        std::cout.flush();
        return 0;
    }
    if (cli.diagnose) {
        print_diagnosis(state, std::cout);
        return 0;
    }

    // The user's data folder, when the launcher's own cannot be written, may not exist yet.
    std::error_code ec;
    std::filesystem::create_directories(state.base_dir, ec);
    auto instance = claim_instance(state.base_dir, cli.after_update_pid.has_value());
    if (instance && !instance->held()) {
        const bool shown = core::platform::bring_window_forward(ui::window::window_title);
        std::cout << "Quorvale Launcher is already running from this folder"
                  << (shown ? "; its window was brought to the front." : "; switch to its window.") << "\n";
        return 0;
    }
    // Only the window writes the log file: the reports print to standard
    // output, and a report must not push the window's records out of the tail.
    attach_log_file(state);
    log_start(state, cli);
    // Without a lock (a folder that cannot be written) the launcher still runs.
    if (!instance)
        spdlog::warn("no single-launcher lock in {}: {}", core::path_to_text(state.base_dir),
                     instance.error().display());
    const int status = ui::window::run_window(std::move(state));
    spdlog::info("launcher ends with status {}", status);
    end_process(status);
}

}  // namespace launcher
