#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/settings/tab.hpp"

namespace launcher {

struct CliArgs {
    std::optional<std::string> server;
    std::optional<std::filesystem::path> game_dir;
    core::Tab initial_tab = core::Tab::Play;
    std::optional<std::uint32_t> after_update_pid;
    bool no_auto_update = false;
    bool check_only = false;
    bool diagnose = false;
};

// Either the parsed command line, or the exit status after the parser printed
// help or version (0) or rejected the command line (2).
using CliOutcome = std::variant<CliArgs, int>;

// `args` are the process arguments without the program name.
CliOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace launcher
