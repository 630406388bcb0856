// Stands in for the game client in tests: records its process id, working
// directory, how many descriptors beyond the standard three it inherited, and
// its arguments into "launch-record" in its working directory. Each entry ends
// with a NUL byte, so arguments may hold any other character. Text is UTF-8.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>  // needs the types of windows.h

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                          nullptr);
    return out;
}

// Windows has no descriptor table to scan: the test names the handle values
// it made inheritable in QV_PROBE_HANDLES, and the ones valid here were inherited.
int inherited_handles() {
    wchar_t names[256];
    const DWORD n = ::GetEnvironmentVariableW(L"QV_PROBE_HANDLES", names, 256);
    if (n == 0 || n >= 256)
        return 0;
    int inherited = 0;
    std::wstringstream list(std::wstring(names, n));
    for (unsigned long long value; list >> value;) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), &flags))
            ++inherited;
        list.ignore(1);
    }
    return inherited;
}

// The arguments exactly as the C runtime's rules split the UTF-16 command line.
std::vector<std::string> arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    for (int i = 1; argv && i < count; ++i)
        args.push_back(utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

}  // namespace

int main() {
    const auto args = arguments();
    const int inherited = inherited_handles();
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec).u8string();
    std::string record = "pid=" + std::to_string(::GetCurrentProcessId());
    record.push_back('\0');
    record += "cwd=" + std::string(reinterpret_cast<const char*>(cwd.data()), cwd.size());
#else
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    int inherited = 0;
    for (int fd = 3; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++inherited;

    std::error_code ec;
    std::string record = "pid=" + std::to_string(::getpid());
    record.push_back('\0');
    record += "cwd=" + std::filesystem::current_path(ec).string();
#endif
    record.push_back('\0');
    record += "fds=" + std::to_string(inherited);
    record.push_back('\0');
    for (const auto& arg : args) {
        record += arg;
        record.push_back('\0');
    }
    // Written aside and renamed, so a waiting test never reads half a record.
    {
        std::ofstream out("launch-record.tmp", std::ios::binary | std::ios::trunc);
        out << record;
        if (!out)
            return 1;
    }
    std::filesystem::rename("launch-record.tmp", "launch-record", ec);
    return ec ? 1 : 0;
}
