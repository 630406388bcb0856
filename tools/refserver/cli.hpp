#pragma once

namespace refserver {

// The qv-refserver command line: `serve`, `manifest`, `publish` and `sample-game`.
// Returns the process's exit status: 0 on success, 1 when the work failed, 2
// when the command line was refused, 3 when `publish` staged a release that
// waits for its signature.
int run_command_line(int argc, char** argv);

}  // namespace refserver
