// Stands in for the game client in tests: records its process id, working
// directory, how many descriptors beyond the standard three it inherited, and
// its arguments into "launch-record" in its working directory. Each entry ends
// with a NUL byte, so arguments may hold any other character.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    int inherited = 0;
    for (int fd = 3; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            ++inherited;

    std::error_code ec;
    std::string record = "pid=" + std::to_string(::getpid());
    record.push_back('\0');
    record += "cwd=" + std::filesystem::current_path(ec).string();
    record.push_back('\0');
    record += "fds=" + std::to_string(inherited);
    record.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        record += argv[i];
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
