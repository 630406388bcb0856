/*
 * POSIX versions of the launcher's process and file calls. The executable path is read from
 * /proc/self/exe. start_process spawns a child with an optional working folder and returns its
 * pid, and a detached thread reaps the child. rename_replace is a single std::filesystem::rename.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "core/platform.hpp"

extern char** environ;

namespace core::platform {

// Reading /proc/self/exe fails where /proc is not mounted.
Result<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return path;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

Result<std::uint32_t> start_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir) {
    // argv[0] is the program path. posix_spawn takes non-const char*, so the arguments are copied,
    // and argv points into copies that live past the spawn.
    std::vector<char*> argv;
    std::string program_text = program.native();
    argv.push_back(program_text.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // addchdir_np is a glibc extension; an empty working folder keeps the launcher's.
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    pid_t pid = 0;
    // glibc's posix_spawn reports exec and chdir failures of the child as its result.
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return fail(LauncherError::io(std::error_code(rc, std::generic_category())));

    // Nothing waits for the child, so reap it in the background to leave no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return static_cast<std::uint32_t>(pid);
}

// rename replaces an existing target in one step and is not retried.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}

}  // namespace core::platform
