/*
 * Implements the launcher's platform calls on Windows. It converts text, locates executable, home,
 * data and temporary folders, and reports file facts. start_child_process passes the child only
 * the standard handles and falls back to a shell-elevated start when Windows demands administrator
 * rights. ChildProcess holds its process handle in a shared State, so the last copy closes it.
 * Files are replaced through replace_with_retries, and one instance per folder is claimed with a
 * named mutex.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>  // needs the types of windows.h
#include <shlobj.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/platform/command_line.hpp"
#include "core/platform/common.hpp"
#include "core/platform/file.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/replace_retry.hpp"
#include "core/platform/sha256.hpp"

namespace core::platform {


// The first call measures the UTF-16 length and the second fills the string. Empty input returns
// early because a zero length makes the call fail.
std::wstring widen(std::string_view utf8) {
    if (utf8.empty())
        return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// When the buffer is too small, GetModuleFileNameW truncates and returns the buffer's size. So n
// == size means retry with double the room: 260, then 520, and so on. A smaller n means the path
// fit.
Result<std::filesystem::path> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return fail(last_system_error());
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

// Owns a process handle and closes it on destruction. child_of wraps it in a shared_ptr, so copies
// of a ChildProcess share one handle.
struct ChildProcess::State {
    explicit State(HANDLE process) : handle(process) {}
    ~State() { ::CloseHandle(handle); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    HANDLE handle;
};

// A zero-timeout wait returns WAIT_TIMEOUT only while the process still runs. An empty state, an
// exited process or a failed wait all give false.
bool ChildProcess::running() const {
    return m_state && ::WaitForSingleObject(m_state->handle, 0) == WAIT_TIMEOUT;
}

namespace {
constexpr DWORD error_elevation_required = 740;  // ERROR_ELEVATION_REQUIRED; MinGW's headers lack it

// The pid is read from the handle, and the handle's ownership passes to the new State.
ChildProcess child_of(HANDLE process) {
    return ChildProcess(static_cast<std::uint32_t>(::GetProcessId(process)),
                        std::make_shared<ChildProcess::State>(process));
}

// A client whose manifest asks for administrator rights cannot be created
// directly (error 740); the shell shows the elevation prompt and starts it
// with the same arguments. Standard handles cannot be passed that way.
Result<ChildProcess> start_elevated(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir) {
    // Each argument is quoted on its own and joined by single spaces, the form ShellExecuteEx
    // takes as lpParameters.
    std::string parameters;
    for (const auto& arg : args) {
        if (!parameters.empty())
            parameters += ' ';
        parameters += quote_windows_argument(arg);
    }
    const std::wstring wide_parameters = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS returns the process handle, NOASYNC waits until the start has finished, and
    // FLAG_NO_UI keeps the shell's error dialogs away.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.lpDirectory = working_dir.empty() ? nullptr : working_dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
        return fail(last_system_error());  // ERROR_CANCELLED when the player declines
    if (!info.hProcess)
        return fail(LauncherError::io("the shell started the game without naming its process"));
    return child_of(info.hProcess);
}

// The standard handles, each once and made inheritable: the only ones a child
// gets. Without an explicit list every inheritable handle of the launcher (its
// sockets among them) would be passed on.
DWORD standard_handles_to_pass(HANDLE (&handles)[3]) {
    // Fills `handles` from index 0 and returns 0 to 3. A handle already listed is skipped, so
    // stdout and stderr sharing one console handle take one slot. A handle that cannot be made
    // inheritable is left out.
    DWORD count = 0;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            continue;
        bool seen = false;
        for (DWORD i = 0; i < count; ++i)
            seen = seen || handles[i] == h;
        if (seen)
            continue;
        // A handle in the list must itself be inheritable.
        if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            continue;
        handles[count++] = h;
    }
    return count;
}
}  // namespace

// Validates, builds the command line, lists the handles to pass, wraps them in a one-entry
// attribute list and creates the process. Error 740 turns into an elevated start through the
// shell.
Result<ChildProcess> start_child_process(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& working_dir) {
    if (auto checked = check_start_request(program, args, working_dir); !checked)
        return fail(checked.error());
    // Each argument is quoted on its own, so no server-supplied text can split
    // into further arguments.
    std::wstring command_line = widen(build_windows_command_line(path_to_text(program), args));
    HANDLE handles[3];
    const DWORD count = standard_handles_to_pass(handles);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return fail(last_system_error());
    // With no handles, the list stays empty and inheritance is switched off below.
    if (count > 0 && !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                                  count * sizeof(HANDLE), nullptr, nullptr)) {
        auto error = last_system_error();
        ::DeleteProcThreadAttributeList(attributes);
        return fail(error);
    }

    STARTUPINFOEXW startup{};
    // cb must be the extended structure's size for EXTENDED_STARTUPINFO_PRESENT to be honoured.
    startup.StartupInfo.cb = sizeof(startup);
    // Without handles to pass (a launcher started from the desktop has none),
    // the flag would hand the client null standard handles instead of letting
    // Windows give it its own.
    if (count > 0) {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    }
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION info{};
    const wchar_t* dir = working_dir.empty() ? nullptr : working_dir.c_str();
    // Handles are inherited only when a list exists, and then only those listed. With
    // lpApplicationName set, Windows runs that exact file and does no search.
    BOOL started =
        ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, count > 0 ? TRUE : FALSE,
                         EXTENDED_STARTUPINFO_PRESENT, nullptr, dir, &startup.StartupInfo, &info);
    // Read the error before the clean-up can overwrite it.
    const DWORD create_error = started ? 0 : ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    // The shell retries with the elevation prompt; the child then gets no standard handles.
    if (!started && create_error == error_elevation_required)
        return start_elevated(program, args, working_dir);
    if (!started)
        return fail(
            LauncherError::io(std::error_code(static_cast<int>(create_error), std::system_category())));
    ::CloseHandle(info.hThread);
    // The thread handle is closed as unneeded; the process handle goes to the ChildProcess.
    return child_of(info.hProcess);
}

// True when the process exits within `limit`, or when OpenProcess reports no such process. A
// denied open or a timeout gives false. A limit of 0 checks without waiting.
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    const DWORD waited = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
    ::CloseHandle(process);
    return waited == WAIT_OBJECT_0;
}

// Hands replace_with_retries the Windows operations it drives; move returns 0 or a Win32 error
// code. The lambdas capture the wide paths by reference and are used only within this call.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    const std::wstring source = long_path(from), target = long_path(to);
    const ReplaceOps ops{
        .move = [&]() -> std::uint32_t {
            return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)
                       ? 0
                       : ::GetLastError();
        },
        .target_read_only =
            [&] {
                // A missing target counts as not read-only.
                const DWORD attributes = ::GetFileAttributesW(target.c_str());
                return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
            },
        .clear_read_only =
            [&] {
                const DWORD attributes = ::GetFileAttributesW(target.c_str());
                // Clears only the read-only bit and keeps the other attributes.
                return attributes != INVALID_FILE_ATTRIBUTES &&
                       ::SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            },
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
    };
    const std::uint32_t code = replace_with_retries(ops);
    if (code == 0)
        return {};
    const std::error_code ec(static_cast<int>(code), std::system_category());
    // When another program holds the file, the message names the file.
    if (is_held_by_another_program(code))
        return fail(LauncherError::io(held_file_text(path_to_text(to), ec.message())));
    return fail(LauncherError::io(ec));
}

namespace {
// Opening with every share mode does not block other programs using the file.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Plain means not a folder, not a reparse point, and exactly one name, so a hard-linked file is
// not plain. A failed query also gives false.
bool is_plain_handle(void* handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(handle, &info) &&
           !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
           info.nNumberOfLinks == 1;
}

// An empty USERPROFILE counts as unset.
std::optional<std::filesystem::path> home_folder() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile)
        return std::filesystem::path(profile);
    return std::nullopt;
}

// The name carries the pid and a per-process counter, for example ".qv-write-probe-4242-0". The
// counter is atomic, so concurrent calls get different names. CREATE_NEW fails instead of reusing
// an existing file.
Result<void> probe_folder_writable(const std::filesystem::path& folder) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path probe =
        folder /
        (L".qv-write-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
    // The system removes it when it is closed, even when this process dies first.
    HANDLE handle =
        ::CreateFileW(long_path(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(last_system_error());
    ::CloseHandle(handle);
    return {};
}

// Prefers the known-folder lookup and falls back to LOCALAPPDATA. CoTaskMemFree runs on both
// paths, since the lookup allocates even on failure and freeing null does nothing.
std::optional<std::filesystem::path> user_data_root() {
    PWSTR folder = nullptr;
    std::optional<std::filesystem::path> root;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) &&
        folder && *folder)
        root = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    return root ? root : environment_path("LOCALAPPDATA");
}

// Order: the system temporary path, then TEMP, then TMP, each followed by its long form when that
// differs. Missing or relative entries are skipped. The same folder from two sources is listed
// twice.
std::vector<std::filesystem::path> temporary_folders() {
    std::vector<std::filesystem::path> folders;
    auto add = [&](const std::optional<std::filesystem::path>& folder) {
        if (!folder || !folder->is_absolute())
            return;
        folders.push_back(*folder);
        // %TEMP% often holds a short name (C:\Users\JRGENS~1\...); the
        // executable's path never does.
        std::wstring long_form(32768, L'\0');
        const DWORD n =
            ::GetLongPathNameW(folder->c_str(), long_form.data(), static_cast<DWORD>(long_form.size()));
        // Zero means failure and n at or above the size means too small; either way only the
        // original is kept.
        if (n > 0 && n < long_form.size()) {
            long_form.resize(n);
            if (std::filesystem::path(long_form) != *folder)
                folders.emplace_back(long_form);
        }
    };
    wchar_t system_temp[MAX_PATH + 1];
    // The returned length excludes the NUL. A value above MAX_PATH is the size needed, so that
    // path is skipped.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, system_temp);
    if (n > 0 && n <= MAX_PATH)
        add(std::filesystem::path(std::wstring(system_temp, n)));
    add(environment_path("TEMP"));
    add(environment_path("TMP"));
    return folders;
}

// The name is widened for _wgetenv; an empty value counts as unset.
std::optional<std::filesystem::path> environment_path(const char* name) {
    if (const wchar_t* value = ::_wgetenv(widen(name).c_str()); value && *value)
        return std::filesystem::path(value);
    return std::nullopt;
}

// Does nothing here and always succeeds.
Result<void> sync_file_system(const std::filesystem::path&) {
    return {};
}

// A failed query returns a default FileInfo. The reparse check comes first, so a linked folder
// counts as Link. Size joins the two halves, e.g. high 1 and low 5 give 4294967301.
FileInfo file_info(const std::filesystem::path& path) {
    const std::wstring name = long_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data))
        return {};
    FileInfo info;
    const DWORD attributes = data.dwFileAttributes;
    info.kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileKind::Link
                : (attributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileKind::Folder
                                                            : FileKind::Regular;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (info.kind != FileKind::Regular)
        return info;
    // The number of names needs an open handle.
    HANDLE handle = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        info.plain = is_plain_handle(handle);
        ::CloseHandle(handle);
    }
    return info;
}

bool is_plain_file(const std::filesystem::path& path) {
    return file_info(path).plain;
}

// Builds text such as "Windows <major>.<minor>.<build> x86_64", plus " (Wine …)" when run under
// Wine. RtlGetVersion returns 0 on success.
std::string os_description() {
    // GetVersionEx reports what the manifest lists, not the real version; ntdll's does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    std::string text = "Windows";
    if (ntdll) {
        auto get_version = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (get_version && get_version(&info) == 0)
            text += " " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) +
                    "." + std::to_string(info.dwBuildNumber);
    }
    // GetNativeSystemInfo gives the machine's architecture even to a 32-bit process on a 64-bit
    // system.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            text += " x86_64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            text += " arm64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            text += " x86";
            break;
        // An unknown architecture is shown by its number.
        default:
            text += " (architecture " + std::to_string(system.wProcessorArchitecture) + ")";
    }
    // Wine's differences matter to support: say so when it is Wine.
    using WineVersionFn = const char*(CDECL*)();
    // Only Wine's ntdll exports wine_get_version, so on Windows the lookup is null and nothing is
    // added.
    if (auto wine = reinterpret_cast<WineVersionFn>(
            reinterpret_cast<void*>(ntdll ? ::GetProcAddress(ntdll, "wine_get_version") : nullptr)))
        text += std::string(" (Wine ") + wine() + ")";
    return text;
}

// Gives the UTF-8 name only when it round-trips and the ANSI code page reads it the same: pure
// ASCII, or a UTF-8 code page. A name with "é" under any other code page gives nullopt.
std::optional<std::string> narrow_file_name(const std::filesystem::path& path) {
    std::string text = path_to_text(path);
    if (path_from_utf8(text) != path)
        return std::nullopt;  // a name that is not valid Unicode
    bool ascii = true;
    for (unsigned char c : text)
        ascii = ascii && c < 0x80;
    if (ascii || ::GetACP() == CP_UTF8)
        return text;
    return std::nullopt;
}

// The folder must exist and be made absolute, with no NUL; COM is set up just for the
// ShellExecuteW call.
Result<void> open_folder(const std::filesystem::path& folder) {
    auto shown = existing_folder(folder);
    if (!shown)
        return fail(shown.error());
    const std::filesystem::path& absolute = *shown;
    if (contains_nul(absolute))
        return fail(LauncherError::io("the folder's path contains a NUL character"));
    // The shell opens a folder in Explorer; no command line is built. Shell
    // extensions may need COM on this thread, as ShellExecute's documentation asks.
    struct ComForThisCall {
        // S_FALSE (already set up) still counts as success and is paired with CoUninitialize. A
        // failure such as a different threading mode skips it.
        HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ~ComForThisCall() {
            if (SUCCEEDED(result))
                ::CoUninitialize();
        }
    } com;
    HINSTANCE result = ::ShellExecuteW(nullptr, L"open", absolute.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const auto code = reinterpret_cast<INT_PTR>(result);
    // ShellExecuteW returns a value of 32 or less on failure.
    if (code <= 32)
        return fail(LauncherError::io("the shell could not open " + path_to_text(absolute) + " (code " +
                                      std::to_string(code) + ")"));
    return {};
}

// Only a held lock owns a handle; closing the last handle ends the mutex.
InstanceLock::~InstanceLock() {
    if (held())
        ::CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

// The mutex is never owned: its existence while the handle stays open is the lock. "C:\Games\Q"
// and "c:\games\q" fold to the same text and so to the same name. The first 32 hex characters of
// the hash keep 128 bits.
Result<InstanceLock> claim_instance_lock(const std::filesystem::path& folder) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    // "Local\" is the user's session; the folder's name, case folded as the
    // file system folds it, in a form a mutex name can hold.
    std::wstring text = absolute.lexically_normal().wstring();
    ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    const std::string name =
        "Local\\Quorvale-Launcher-" + sha256_hex(path_to_text(std::filesystem::path(text))).substr(0, 32);
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, widen(name).c_str());
    if (!mutex)
        return fail(last_system_error());
    // Read right after CreateMutexW: success still reports an existing mutex this way. The other
    // process's handle keeps it alive, and an empty lock is returned.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return InstanceLock{};
    }
    return InstanceLock{reinterpret_cast<std::intptr_t>(mutex)};
}

// Needs an exact title and GLFW's class. A minimised window is restored first. Returns whether
// Windows gave it the foreground.
bool bring_window_forward(const std::string& title) {
    // GLFW's window class; a restored window can take the foreground, and this
    // process may give it, having been started by the player.
    HWND window = ::FindWindowW(L"GLFW30", widen(title).c_str());
    if (!window)
        return false;
    if (::IsIconic(window))
        ::ShowWindow(window, SW_RESTORE);
    return ::SetForegroundWindow(window) != FALSE;
}

// Does nothing on Windows.
void release_free_memory() {}

// A modal box without an owner window; it blocks until closed.
void show_error_box(const std::string& title, const std::string& text) {
    ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                  MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace core::platform
