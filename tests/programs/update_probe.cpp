// Stands in for a launcher build in the self-update tests: runs the launcher's
// start-up clean-up on its own path, then records into "probe-record" beside
// itself its path, its working directory, its arguments and which of
// "{name}.old" and "{name}.new" are still there. Entries end with a NUL byte.
// With QV_PROBE_HOLD naming a file, it then keeps running until that file
// exists (at most 60 s), so a test can replace it while it runs. The name
// must be ASCII: getenv gives the ANSI code page.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/update/update.hpp"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    auto exe = core::platform::current_executable_path();
    if (!exe)
        return 1;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool after_update = std::find(args.begin(), args.end(), "--after-update") != args.end();
    core::clean_previous_binary(*exe, after_update);

    std::error_code ec;
    std::string record;
    auto add = [&record](const std::string& entry) {
        record += entry;
        record.push_back('\0');
    };
    add("exe=" + exe->string());
    add("cwd=" + fs::current_path(ec).string());
    add(std::string("old=") + (fs::exists(core::old_binary_path(*exe), ec) ? "present" : "gone"));
    add(std::string("new=") + (fs::exists(core::new_binary_path(*exe), ec) ? "present" : "gone"));
    for (const auto& arg : args)
        add(arg);

    const fs::path target = exe->parent_path() / "probe-record";
    fs::path temp = target;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << record;
        if (!out)
            return 1;
    }
    fs::rename(temp, target, ec);
    if (const char* hold = std::getenv("QV_PROBE_HOLD")) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(fs::path(hold)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ec ? 1 : 0;
}
