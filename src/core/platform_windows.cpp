/*
 * Windows implementations of the platform calls: the running executable's path and process id,
 * starting a child program, and renaming a file over another. Failures become LauncherError::io
 * carrying the thread's last Win32 error, and UTF-8 text is widened to UTF-16 for the wide APIs.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <system_error>

#include "core/command_line.hpp"
#include "core/platform.hpp"
#include "core/text.hpp"

namespace core::platform {

namespace {
// Must run right after the failing call, before another Win32 call resets the error.
LauncherError last_error() {
    return LauncherError::io(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty())
        return {};
    // A first call with no buffer only measures the UTF-16 length; the second fills a string of
    // exactly that size.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}
}  // namespace

Result<std::filesystem::path> current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return fail(last_error());
        // A result equal to the buffer size means the path was cut off, so the buffer doubles
        // (260, 520, 1040...) and the call repeats.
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

Result<std::uint32_t> start_process(const std::filesystem::path& program,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir) {
    // Each argument is quoted on its own, so no server-supplied text can split
    // into further arguments.
    std::wstring command_line = widen(build_windows_command_line(path_to_text(program), args));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // With this flag and handle inheritance switched on, the child shares this process's standard
    // handles.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const wchar_t* dir = working_dir.empty() ? nullptr : working_dir.c_str();
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, dir,
                          &startup, &info))
        return fail(last_error());
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // Both handles close at once, so the caller gets only the id and cannot wait on the child.
    return static_cast<std::uint32_t>(info.dwProcessId);
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return fail(last_error());
    return {};
}

}  // namespace core::platform
