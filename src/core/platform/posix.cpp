/*
 * POSIX versions of the platform calls, built directly on system calls. A child is started with
 * posix_spawn, receiving only the standard streams, and a detached thread reaps it and sets an
 * atomic flag in a State shared with every ChildProcess copy; running() reads that flag. File
 * questions use a single lstat, user folders come from HOME and XDG_DATA_HOME, and the instance
 * lock is an flock on a file in the launcher's folder. The calls that only Windows needs return
 * nothing or do nothing here.
 */
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/base/text.hpp"
#include "core/platform/common.hpp"
#include "core/platform/file.hpp"
#include "core/platform/platform.hpp"

// The process's own environment, passed to posix_spawn so the child inherits it unchanged.
extern char** environ;

namespace core::platform {

namespace {

// Frees the spawn actions on every path out of start_process.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    // Not copyable: a copy would destroy the same spawn actions a second time.
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

// The first executable file called `name` in a folder of PATH.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to a fixed list of system folders.
    std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        // Without a further colon the rest becomes empty and the loop ends; "a::b" yields "a", ""
        // and "b", and the empty middle entry is skipped below.
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty())
            continue;  // an empty entry would mean the working folder: never searched
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        struct stat st {};
        // stat follows links, so a link to an executable regular file is accepted; access checks
        // execute permission for the real user.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// PRETTY_NAME of /etc/os-release, when there is one.
std::optional<std::string> distribution_name() {
    std::ifstream in("/etc/os-release");
    for (std::string line; std::getline(in, line);) {
        // rfind starting at position 0 only matches at the start of the line, so this is a prefix
        // test.
        if (line.rfind("PRETTY_NAME=", 0) != 0)
            continue;
        // 12 is the length of "PRETTY_NAME=": PRETTY_NAME="Debian GNU/Linux 12 (bookworm)" leaves
        // the quoted text, and the next step strips the quotes.
        std::string value = line.substr(12);
        // Quotes are stripped only when both ends carry the same one; a value that is empty after
        // stripping is skipped and the search goes on.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty())
            return value;
    }
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    // /proc/self/exe is the kernel's link to the running executable; where there is no /proc this
    // fails with the system's reason.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return path;
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

struct ChildProcess::State {
    // Atomic because the reaper thread writes it while running() may read it from any thread.
    std::atomic<bool> ended{false};
    bool reaped = true;  // false when no reaper thread could start
};

bool ChildProcess::running() const {
    if (!m_state)
        return false;
    // With a reaper, its flag is the whole answer.
    if (m_state->reaped)
        return !m_state->ended.load();
    // Unreaped, an ended child stays a zombie and looks alive: rare, and safe.
    return ::kill(static_cast<pid_t>(m_pid), 0) == 0 || errno == EPERM;
}

Result<ChildProcess> start_child_process(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& working_dir) {
    if (auto checked = check_start_request(program, args, working_dir); !checked)
        return fail(checked.error());
    // The child changes directory before it executes the program, so a relative
    // program path must be fixed against our own working directory first.
    std::error_code ec;
    const std::filesystem::path absolute_program = std::filesystem::absolute(program, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    // argv[0] is the absolute program path; posix_spawn takes non-const char*, so the arguments
    // are copied, and these vectors must outlive the spawn call.
    std::string program_text = absolute_program.native();
    std::vector<std::string> copies(args);
    std::vector<char*> argv;
    argv.push_back(program_text.data());
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions spawn;
    if (!working_dir.empty()) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions, working_dir.c_str()); rc != 0)
            return fail(system_error(rc));
    }
    // Only the standard streams are inherited: open sockets and files of the
    // launcher stay with the launcher.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3); rc != 0)
        return fail(system_error(rc));

    pid_t pid = 0;
    // glibc's posix_spawn reports chdir and exec failures of the child as its result.
    if (int rc = ::posix_spawn(&pid, program_text.c_str(), &spawn.actions, nullptr, argv.data(), environ);
        rc != 0)
        return fail(system_error(rc));

    // Nothing else waits for the child, so it is reaped in the background to
    // leave no zombie; the reaper records the end for running().
    auto state = std::make_shared<ChildProcess::State>();
    try {
        // The lambda holds its own shared_ptr, so State outlives every ChildProcess copy until the
        // reaper finishes.
        std::thread([pid, state] {
            int status = 0;
            // Only EINTR retries; any other waitpid failure also ends the loop and marks the child
            // ended.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            state->ended = true;
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper the child stays a zombie until the launcher exits; it runs all the same.
        state->reaped = false;
    }
    return ChildProcess(static_cast<std::uint32_t>(pid), std::move(state));
}

bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    // A steady clock, so changes to the wall clock do not move the deadline; a limit of zero
    // checks once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // EPERM: it runs, as another user.
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polled every 20 ms because an unrelated process cannot be waited on.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    // On POSIX, rename replaces an existing file at `to` atomically when both are on one file
    // system.
    std::filesystem::rename(from, to, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    return {};
}

std::optional<std::filesystem::path> home_folder() {
    // A non-empty HOME is used even when the password database names another folder.
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    // 16 KiB for the passwd strings; when that is too small, getpwuid_r fails and no folder is
    // returned.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

Result<void> probe_folder_writable(const std::filesystem::path& folder) {
    // The process id keeps processes apart, and this counter keeps concurrent probes within one
    // process apart.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path probe =
        folder / (".qv-write-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // O_EXCL fails when the name already exists and O_NOFOLLOW refuses a link there, so the probe
    // never writes through an existing file.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(system_error(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    // The answer rests only on the create succeeding.
    return {};
}

std::optional<std::filesystem::path> user_data_root() {
    // A relative XDG_DATA_HOME is ignored and the default is used.
    if (auto xdg = environment_path("XDG_DATA_HOME"); xdg && xdg->is_absolute())
        return xdg;
    if (auto home = home_folder())
        return *home / ".local" / "share";
    return std::nullopt;
}

std::vector<std::filesystem::path> temporary_folders() {
    return {};
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    // An empty value counts as unset.
    if (const char* value = std::getenv(name); value && *value)
        return std::filesystem::path(value);
    return std::nullopt;
}

Result<void> sync_file_system(const std::filesystem::path& path) {
    // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(system_error(errno));
#ifdef __linux__
    // syncfs flushes only the file system holding fd.
    int rc = ::syncfs(fd);
#else
    ::sync();
    int rc = 0;
#endif
    // errno is saved before close, which may overwrite it.
    int err = errno;
    ::close(fd);
    if (rc != 0)
        return fail(system_error(err));
    return {};
}

FileInfo file_info(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reports a link itself; any failure, not only a missing path, gives the default Missing
    // info.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    FileInfo info;
    info.kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                : S_ISLNK(st.st_mode) ? FileKind::Link
                : S_ISDIR(st.st_mode) ? FileKind::Folder
                                      : FileKind::Other;
    // A link count of 1 means no other hard link shares the data.
    info.plain = info.kind == FileKind::Regular && st.st_nlink == 1;
    // For a link this is the length of the link's target text, not the size of what it names.
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

bool is_plain_file(const std::filesystem::path& path) {
    return file_info(path).plain;
}

std::string os_description() {
    struct utsname names {};
    std::string text = ::uname(&names) == 0
                           ? std::string(names.sysname) + " " + names.release + " " + names.machine
                           : std::string("POSIX (uname failed)");
    if (auto distribution = distribution_name())
        text += " (" + *distribution + ")";
    return text;
}

std::optional<std::string> narrow_file_name(const std::filesystem::path& path) {
    // On POSIX the native string is the bytes the C runtime takes, so a name is always returned.
    return path.native();
}

Result<void> open_folder(const std::filesystem::path& folder) {
    // existing_folder's result is both the argument to xdg-open and its working folder.
    auto shown = existing_folder(folder);
    if (!shown)
        return fail(shown.error());
    const std::filesystem::path& absolute = *shown;
    auto opener = find_on_path("xdg-open");
    if (!opener)
        return fail(LauncherError::io("xdg-open was not found to show " + path_to_text(absolute)));
    // An absolute path starts with "/", so it can never be read as an option.
    auto started = start_process(*opener, {absolute.native()}, absolute);
    if (!started)
        return fail(started.error());
    return {};
}

std::optional<SystemProxy> system_proxy(std::string_view) {
    return std::nullopt;
}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the flock.
    if (held())
        ::close(static_cast<int>(m_handle));
}

Result<InstanceLock> claim_instance_lock(const std::filesystem::path& folder) {
    const auto path = folder / "launcher.lock";
    // O_CREAT without O_EXCL reuses a lock file left by an earlier run; the file is never removed,
    // only unlocked.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(system_error(errno));
    // flock belongs to the open file, so a second claim in one process is refused too.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        if (code == EINTR)
            continue;
        ::close(fd);
        // Another holder is not an error: the caller gets a lock that is not held.
        if (code == EWOULDBLOCK)
            return InstanceLock{};
        return fail(system_error(code));
    }
    // The descriptor becomes the handle, and InstanceLock's destructor closes it.
    return InstanceLock{fd};
}

bool bring_window_forward(const std::string&) {
    return false;
}

void release_free_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void show_error_box(const std::string&, const std::string&) {}

}  // namespace core::platform
