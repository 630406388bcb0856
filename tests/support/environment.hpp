#pragma once

// Sets an environment variable of the test process for the code under test
// and for the programs it starts; an empty value removes it.
#include <filesystem>

#ifdef _WIN32
#include <stdlib.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace testsupport {

inline void set_environment(const char* name, const std::filesystem::path& value) {
#ifdef _WIN32
    // The C runtime's copy (read by _wgetenv) and the system's (inherited by children).
    const std::filesystem::path wide_name(name);
    ::_wputenv_s(wide_name.c_str(), value.c_str());
    ::SetEnvironmentVariableW(wide_name.c_str(), value.empty() ? nullptr : value.c_str());
#else
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
#endif
}

}  // namespace testsupport
