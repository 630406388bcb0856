#include <cstdio>
#include <string>
#include <vector>

#include "main/startup.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <shellapi.h>  // needs the types of windows.h

namespace {

std::string to_utf8(const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));  // the terminating NUL
    return out;
}

// The arguments as UTF-16 from the system, converted to UTF-8 once: main's own
// arguments come in the ANSI code page, which cannot hold every character, and
// everything after the entry reads text as UTF-8.
std::vector<std::string> utf8_arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(to_utf8(argv[i]));
    ::LocalFree(argv);
    return args;
}

// A windowed program started from a console gets no standard output, so
// --version, --help and the reports would print nothing. When there is none,
// the parent's console (if any) is used; output sent to a file or a pipe stays
// where it was sent.
void attach_parent_console() {
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = ::GetStdHandle(which);
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            return;
    }
    if (!::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    (void)std::freopen("CONOUT$", "w", stdout);
    (void)std::freopen("CONOUT$", "w", stderr);
}

}  // namespace

int main() {
    attach_parent_console();
    return launcher::run(utf8_arguments());
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return launcher::run(args);
}
#endif
