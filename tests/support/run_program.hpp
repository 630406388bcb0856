#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct ProgramOutput {
    int exit_status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with the given arguments and extra environment
// variables, capturing standard output and standard error.
ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {},
                          const std::filesystem::path& working_dir = {});

// The lines of a program's output, without their line ends (run_program has
// already turned Windows' CR LF into LF, so a CR left here is the program's own).
std::vector<std::string> lines_of(const std::string& text);

// The launcher executable built with the tests.
std::filesystem::path launcher_executable();

// A helper program from tests/programs, built beside the running test (with
// ".exe" on Windows).
std::filesystem::path helper_program(const std::string& name);

#ifdef _WIN32
// Whether the tests run under Wine, which cannot show some of Windows' behaviour.
bool running_under_wine();
#endif

}  // namespace testsupport
