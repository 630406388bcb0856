/*
 * Starts a program, waits for it to end and returns its exit status and its standard output and
 * error. The output is captured through files in a temporary folder, not pipes. The child gets
 * this process's environment with the entries named in `env` replaced. On Windows the command line
 * is built by core::build_windows_command_line and widened to UTF-16, and CR LF in the captured
 * text becomes LF. On POSIX posix_spawn runs the program. The file also finds helper programs and
 * splits text into lines.
 */
#include "support/run_program.hpp"

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "core/platform/platform.hpp"
#include "support/temp_dir.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>

#include "core/platform/command_line.hpp"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace testsupport {

#ifdef _WIN32
namespace {

// The first call asks for the UTF-16 length and the second converts into a buffer of that size;
// empty input returns at once.
std::wstring wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Text-mode standard streams on Windows end lines with CR LF; the tests
// compare texts as the program means them.
std::string text_lines(std::string bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out += bytes[i];
    return out;
}

HANDLE open_capture(const std::filesystem::path& path) {
    // The handles are inheritable so the child, created with inheritance on, can use them as its
    // stdout and stderr. CREATE_ALWAYS empties any earlier file.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool running_under_wine() {
    // Wine's ntdll exports wine_get_version, which Windows' own ntdll lacks.
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// CreateProcessW with standard output and error redirected to files: the
// launcher is a windowed program, so redirection is the only way to see them.
ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir) {
    TempDir capture;
    auto out_path = capture / "stdout", err_path = capture / "stderr";

    const std::u8string program_utf8 = program.u8string();
    std::wstring command_line = wide(core::build_windows_command_line(
        std::string(reinterpret_cast<const char*>(program_utf8.data()), program_utf8.size()), args));
    // The environment block: the inherited variables less the overridden ones,
    // then the overrides; names compare case-insensitively on Windows.
    std::wstring block;
    if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = inherited; *e; e += std::wcslen(e) + 1) {
            std::wstring entry = e;
            // Searching for "=" from index 1 keeps the leading "=" of Windows' hidden per-drive
            // entries such as "=C:=..." as part of their name.
            std::wstring name = entry.substr(0, entry.find(L'=', 1));
            bool overridden = false;
            for (const auto& [k, v] : env)
                overridden = overridden || ::lstrcmpiW(wide(k).c_str(), name.c_str()) == 0;
            if (!overridden)
                block += entry + L'\0';
        }
        ::FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [k, v] : env)
        block += wide(k + "=" + v) + L'\0';
    // The block ends with one more NUL after the last entry's own.
    block += L'\0';

    HANDLE out = open_capture(out_path), err = open_capture(err_path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION info{};
    // The command-line buffer is passed as writable memory because CreateProcessW may change it.
    const BOOL started = ::CreateProcessW(
        program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
        block.data(), working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &info);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + program.string());
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    ProgramOutput result;
    result.exit_status = static_cast<int>(code);
    result.out = text_lines(read_file(out_path));
    result.err = text_lines(read_file(err_path));
    return result;
}
#else

ProgramOutput run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& working_dir) {
    TempDir capture;
    auto out_path = capture / "stdout", err_path = capture / "stderr";

    // argv[0] is the program path, followed by the caller's arguments.
    std::vector<std::string> argv_store{program.string()};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Each name runs up to the first "="; an inherited variable is kept only when env does not
        // name it, and the overrides are added after.
        auto name = entry.substr(0, entry.find('='));
        if (!env.count(name))
            env_store.push_back(entry);
    }
    for (const auto& [k, v] : env)
        env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The capture files are opened fresh in the child before exec; standard input is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child changes folder before exec; an empty working_dir keeps this process's folder.
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program.string());
    int status = 0;
    // waitpid is retried after EINTR so a signal during the wait does not abandon the child.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    ProgramOutput result;
    // A child killed by a signal reports 128 plus its number: SIGKILL (9) gives 137, as a shell
    // reports it.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}
#endif

std::filesystem::path helper_program(const std::string& name) {
#ifdef _WIN32
    // Helper programs sit next to the running test executable; value() throws when that path
    // cannot be found.
    return core::platform::current_executable_path().value().parent_path() / (name + ".exe");
#else
    return core::platform::current_executable_path().value().parent_path() / name;
#endif
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each '\n', so "a\nb\n" gives {"a", "b"} with no empty last line, while
    // "a\n\nb" keeps an empty middle line.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::filesystem::path launcher_executable() {
    // The path is fixed at build time by the QV_TEST_LAUNCHER_EXE macro.
    return QV_TEST_LAUNCHER_EXE;
}

}  // namespace testsupport
