#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings/config.hpp"
#include "main/cli.hpp"
#include "ui/app.hpp"

namespace launcher {

// The executable's folder, else the working directory, else ".".
std::filesystem::path find_base_dir();

// The folders of this run into `state`: the launcher's (probed for writing),
// the data folder that follows from it, and the settings read from there.
void choose_folders(ui::AppStartup& state, const std::filesystem::path& launcher_dir);

// Applies the command-line overrides to `config` in memory and returns the
// arguments to repeat on a restart after a self-update.
std::vector<std::string> apply_overrides(const CliArgs& cli, core::LauncherConfig& config);

// Adds the rotating log file beside the settings to the process's logger; when
// it cannot be written, says why in `state.log_file_error` and runs on without.
void attach_log_file(ui::AppStartup& state);

// The five configuration lines of the check-only report.
void print_config_report(const ui::AppStartup& state, std::ostream& out);

// The whole program: returns the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace launcher
