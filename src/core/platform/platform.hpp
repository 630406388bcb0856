#pragma once

// What the standard library lacks, one implementation per operating system
// (platform_posix.cpp, platform_windows.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/platform/system_proxy.hpp"

namespace core::platform {

// Full path of the running executable.
Result<std::filesystem::path> current_executable_path();

std::uint32_t current_process_id();

// A process the launcher started and keeps an eye on: its id, and whether it
// still runs, asked through its handle on Windows (an id cannot be reused while
// the handle is held) and through the end the reaper thread saw elsewhere.
// Copies share one record; the last one lets go of the handle.
class ChildProcess {
  public:
    struct State;              // one per system
    ChildProcess() = default;  // no process
    ChildProcess(std::uint32_t pid, std::shared_ptr<State> state) : m_pid(pid), m_state(std::move(state)) {}
    std::uint32_t pid() const { return m_pid; }
    bool running() const;

  private:
    std::uint32_t m_pid = 0;
    std::shared_ptr<State> m_state;
};

// Starts `program` with `args` (not including the program itself) in `working_dir`,
// inheriting the standard handles and the environment. No shell is involved.
Result<ChildProcess> start_child_process(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& working_dir);
// The same, for a process the caller does not watch: its id only.
Result<std::uint32_t> start_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir);

// Waits until the process `pid` has ended, at most `limit`; true when it has
// (or no such process runs). Windows waits on the process's handle; POSIX
// looks every 20 ms.
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit);

// Renames `from` onto `to`, replacing an existing file at `to`.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The user's home folder (profile folder on Windows), when the system names one.
std::optional<std::filesystem::path> home_folder();

// Creates and removes a file of its own in `folder`: whether the launcher can
// write there as the system decides (access lists, a read-only volume, a
// missing folder), never guessed from the folder's name. Fails with the
// system's reason.
Result<void> probe_folder_writable(const std::filesystem::path& folder);

// The user's own folder for application data: the local application data
// folder on Windows, the XDG data home elsewhere ($XDG_DATA_HOME when it is
// absolute, else ~/.local/share).
std::optional<std::filesystem::path> user_data_root();

// The temporary folders a ZIP is unpacked into when a program in it is started
// (Windows: the system's temporary folder, %TEMP% and %TMP%, each also in its
// long form); none elsewhere, where launchers are not started that way.
std::vector<std::filesystem::path> temporary_folders();

// An environment variable as a path, when it is set and not empty (read as
// UTF-16 on Windows, so every name comes through).
std::optional<std::filesystem::path> environment_path(const char* name);

// Writes the data of every file on the file system holding `path` through to the
// disk: one syncfs on Linux. Windows has no such call for a user, so there each
// downloaded file is flushed before it is closed and this does nothing.
Result<void> sync_file_system(const std::filesystem::path& path);

enum class FileKind { Missing, Regular, Link, Folder, Other };

// What is at a path, without following a link; one system call.
struct FileInfo {
    FileKind kind = FileKind::Missing;
    bool plain = false;  // a regular file of one name
    std::uint64_t size = 0;
};
FileInfo file_info(const std::filesystem::path& path);

// Whether `path` is a regular file that is neither a link nor shares its data
// with another name, so writing to it changes nothing elsewhere.
bool is_plain_file(const std::filesystem::path& path);

// The file calls of the download engine (platform_files_posix.cpp,
// platform_files_windows.cpp). On Windows they take the extended-length form
// of the path, which MinGW's std::filesystem does not pass on: its C runtime
// calls stop at 260 characters unless the system opted in, and its folder
// listing stops there even then. Elsewhere they are std::filesystem's calls.

// What a path names, following links: the kind (never Link) and, for a regular
// file, the size of what the last link ends at. `plain` is not set. Fails with
// the system's reason, also when nothing is there.
Result<FileInfo> target_info(const std::filesystem::path& path);

// Creates `folder` and every missing folder above it; one already there is no
// error (nor one made meanwhile by another thread).
Result<void> create_folders(const std::filesystem::path& folder);

// Removes the file, link or empty folder at `path`: a link itself, never what
// it names. Nothing there is no error; a folder holding anything fails. The one
// removal of the launcher: a caller that must never take a folder looks first.
Result<void> remove_file(const std::filesystem::path& path);

// The bytes free to this user on the volume holding `folder`.
Result<std::uint64_t> free_space(const std::filesystem::path& folder);

// Calls `each` with the name of every entry of `folder` but "." and "..", in
// the system's order. Fails when the folder cannot be read; a failure part-way
// ends the listing after the names already given.
Result<void> for_each_in_folder(const std::filesystem::path& folder,
                                const std::function<void(const std::filesystem::path& name)>& each);

// The system, its version and the machine, for support reports:
// "Linux 6.1.0-18-amd64 x86_64 (Debian GNU/Linux 12 (bookworm))", "Windows 10.0.19045 x86_64".
std::string os_description();

// The name the C runtime's narrow file functions (fopen) take for `path`, when
// they can name it: its bytes on POSIX; on Windows its UTF-8 text, only when
// the path is ASCII or the process's code page is UTF-8 (the application
// manifest asks for that), since another code page would name another file.
std::optional<std::string> narrow_file_name(const std::filesystem::path& path);

// Shows `folder` in the desktop's file manager: xdg-open on POSIX, the shell on
// Windows. The folder travels as one argument, never through a command line
// interpreter; callers pass only folders of their own, never one from the network.
Result<void> open_folder(const std::filesystem::path& folder);

// The current user's proxy for `url` from the system settings: on Windows the
// Internet settings as WinHTTP reads them (automatic detection and a
// configuration script first, then the fixed proxy); elsewhere none, the
// environment being the system's way.
std::optional<SystemProxy> system_proxy(std::string_view url);

// Held while a launcher runs from a folder, so that a second one started on it
// (a double-click during a slow first start) does not write the same partial
// downloads and settings: a named mutex in the user's session on Windows, an
// flock on "launcher.lock" in the folder elsewhere. The system releases it when
// the process ends, however it ends.
class InstanceLock {
  public:
    InstanceLock() = default;  // holds nothing: another launcher has it
    explicit InstanceLock(std::intptr_t handle) : m_handle(handle) {}
    InstanceLock(InstanceLock&& other) noexcept : m_handle(std::exchange(other.m_handle, none)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        std::swap(m_handle, other.m_handle);
        return *this;
    }
    ~InstanceLock();
    bool held() const { return m_handle != none; }

  private:
    static constexpr std::intptr_t none = -1;
    std::intptr_t m_handle = none;
};

// Claims the lock of launchers running from `folder`; one not held when another
// launcher of this user has it.
Result<InstanceLock> claim_instance_lock(const std::filesystem::path& folder);

// Brings the top-level window titled `title` of the running launcher to the
// front (Windows); false when none is found or the system has no such call.
bool bring_window_forward(const std::string& title);

// Hands the memory the allocator keeps free back to the system, where it keeps
// it (glibc holds on to freed memory of every thread's heap); nothing elsewhere.
void release_free_memory();

// Shows `text` in the system's message box and waits for the player to close it:
// a windowed program on Windows has no standard error anyone reads. Does
// nothing on POSIX, where the caller's standard-error line is seen.
void show_error_box(const std::string& title, const std::string& text);

}  // namespace core::platform
