/*
 * Holds the checks the platform implementations share before they call the system: finding NULs in
 * paths, validating a process start, and resolving a folder to an existing absolute path.
 */
#include "core/platform_common.hpp"

#include <system_error>

#include "core/command_line.hpp"
#include "core/text.hpp"

namespace core::platform {

// Comparing with value_type{} works for both char and wchar_t paths.
bool contains_nul(const std::filesystem::path& path) {
    return path.native().find(std::filesystem::path::value_type{}) !=
           std::filesystem::path::string_type::npos;
}

Result<void> check_start_request(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir) {
    // Checks arguments, then program, then working folder, and returns the first failure. An empty
    // working folder passes.
    if (auto checked = check_process_arguments(args); !checked)
        return fail(checked.error());
    if (contains_nul(program))
        return fail(LauncherError::io("the program path contains a NUL character"));
    if (contains_nul(working_dir))
        return fail(LauncherError::io("the working folder contains a NUL character"));
    return {};
}

// A missing entry or a query error is reported as "not a folder", and the error code is dropped.
Result<std::filesystem::path> existing_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    if (!std::filesystem::is_directory(absolute, ec))
        return fail(LauncherError::io("not a folder: " + path_to_text(absolute)));
    return absolute;
}

}  // namespace core::platform
