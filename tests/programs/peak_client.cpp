// Makes one launcher request in a fresh process and reports how it ended and the
// process's peak resident memory, so each hostile answer is measured alone.
//
//   peak_client manifest|status|news SERVER_URL [ADDRESS_SPACE_MIB]
//
// Prints "ok <count>" or the error's display text, then "peak_kib <n>" (Linux).
// Stopped by SIGTERM (a driver's time-out), it prints "stopped" and the peak so far.
// ADDRESS_SPACE_MIB caps the process's address space, so that a missing limit
// ends in a failed allocation instead of taking the machine's memory.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/api.hpp"
#include "core/manifest.hpp"

namespace {

long peak_kib() {
#ifdef __linux__
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
#endif
    return -1;
}

#ifdef __linux__
// Only async-signal-safe calls: copies the VmHWM line of /proc/self/status out.
void report_stopped(int) {
    static char buf[8192];
    const char stopped[] = "stopped\npeak_kib ";
    ssize_t n = 0;
    int fd = open("/proc/self/status", O_RDONLY);
    if (fd >= 0) {
        n = read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    (void)!write(STDOUT_FILENO, stopped, sizeof stopped - 1);
    for (ssize_t i = 0; i + 6 < n; ++i) {
        if ((i == 0 || buf[i - 1] == '\n') && buf[i] == 'V' && buf[i + 1] == 'm' && buf[i + 2] == 'H' &&
            buf[i + 3] == 'W' && buf[i + 4] == 'M' && buf[i + 5] == ':') {
            ssize_t j = i + 6;
            while (j < n && (buf[j] == ' ' || buf[j] == '\t'))
                ++j;
            ssize_t k = j;
            while (k < n && buf[k] >= '0' && buf[k] <= '9')
                ++k;
            (void)!write(STDOUT_FILENO, buf + j, static_cast<std::size_t>(k - j));
            break;
        }
    }
    (void)!write(STDOUT_FILENO, "\n", 1);
    _exit(0);
}
#endif

template <class T, class Count>
void report(const core::Result<T>& result, Count count) {
    if (result)
        std::printf("ok %zu\n", static_cast<std::size_t>(count(*result)));
    else
        std::printf("%s\n", result.error().display().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: peak_client manifest|status|news SERVER_URL [ADDRESS_SPACE_MIB]\n");
        return 2;
    }
#ifdef __linux__
    if (argc == 4) {
        rlim_t bytes = static_cast<rlim_t>(std::strtoull(argv[3], nullptr, 10)) << 20;
        rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
    }
    signal(SIGTERM, report_stopped);
#endif
    const std::string kind = argv[1];
    auto client = core::ApiClient::create(argv[2]);
    try {
        if (kind == "manifest")
            report(core::fetch_manifest(client), [](const auto& entries) { return entries.size(); });
        else if (kind == "status")
            report(core::fetch_status(client), [](const auto&) { return 1; });
        else if (kind == "news")
            report(core::fetch_news(client), [](const auto& news) { return news.items.size(); });
        else
            return 2;
    } catch (const std::bad_alloc&) {
        std::printf("out of memory\n");
    }
    std::printf("peak_kib %ld\n", peak_kib());
    return 0;
}
