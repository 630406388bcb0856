#pragma once

// Shared by the fuzz targets: a property check that stops the run (libFuzzer then
// saves the input that broke it), and a scratch folder for targets that read files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::property_failed(#condition, __FILE__, __LINE__))

// One folder per process (parallel jobs must not share files), removed on a normal exit.
inline const std::filesystem::path& scratch_dir() {
    struct Folder {
        std::filesystem::path path;
        Folder() {
            std::string name = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
            if (!mkdtemp(name.data()))
                property_failed("cannot create a scratch folder", __FILE__, __LINE__);
            path = name;
        }
        ~Folder() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace fuzz
