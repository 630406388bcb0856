#pragma once

namespace refserver {

// The qv-refserver command line: `serve`, `manifest` and `sample-game`.
// Returns the process's exit status: 0 on success, 1 when the work failed, 2
// when the command line was refused.
int run_command_line(int argc, char** argv);

}  // namespace refserver
