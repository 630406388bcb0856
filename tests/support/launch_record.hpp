#pragma once

// The records that helper programs started by tests (tests/programs/record_args,
// update_probe) write into their working folder: entries that each end in a NUL
// byte, so an argument may hold any other character.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The helper that records how it was started: its process id, working folder,
// inherited descriptors and arguments.
std::filesystem::path record_args_program();

// The NUL-terminated entries of a record's text.
std::vector<std::string> record_entries(const std::string& text);

// The entries of `file` once the started program has renamed it into place;
// nothing when it has not appeared within `timeout`.
std::optional<std::vector<std::string>> wait_for_record(
    const std::filesystem::path& file, std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
