// Makes one launcher request in a fresh process and reports how it ended and the
// process's peak resident memory, so each hostile answer is measured alone.
//
//   peak_client manifest|status|news|batch SERVER_URL [ADDRESS_SPACE_MIB]
//
// "batch" asks for SERVER_URL/f0 … f199 at once over one batch (up to 200 streams
// of a multiplexing connection), trusting the PEM file named by QV_BATCH_CA if set.
// Prints "ok <count>" or the error's display text, then "peak_kib <n>" (Linux).
// Stopped by SIGTERM (a driver's time-out), it prints "stopped" and the peak so far.
// ADDRESS_SPACE_MIB caps the process's address space, so that a missing limit
// ends in a failed allocation instead of taking the machine's memory.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/net/http_batch.hpp"
#include "core/server/api.hpp"
#include "core/server/manifest.hpp"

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

// Every file of the batch in flight at once; the count of 2xx answers.
core::Result<std::size_t> fetch_batch(const std::string& base) {
    std::optional<std::string> pem;
    if (const char* ca = std::getenv("QV_BATCH_CA")) {
        std::ifstream in(ca, std::ios::binary);
        pem = std::string(std::istreambuf_iterator<char>(in), {});
    }
    core::HttpBatch batch({}, pem, 6);
    constexpr std::uint64_t files = 200;
    for (std::uint64_t i = 0; i < files; ++i) {
        auto added =
            batch.add(i, {.url = base + "/f" + std::to_string(i), .timeout = core::TimeoutKind::Stall}, {},
                      [](std::string_view) { return true; });
        if (!added)
            return core::fail(added.error());
    }
    std::size_t ok = 0;
    while (batch.in_flight() > 0) {
        for (auto& done : batch.wait(std::chrono::milliseconds(100))) {
            if (!done.result)
                return core::fail(done.result.error());
            ok += done.result->status >= 200 && done.result->status <= 299;
        }
    }
    return ok;
}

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
        std::fprintf(stderr,
                     "usage: peak_client manifest|status|news|batch SERVER_URL [ADDRESS_SPACE_MIB]\n");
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
        else if (kind == "batch")
            report(fetch_batch(argv[2]), [](std::size_t n) { return n; });
        else
            return 2;
    } catch (const std::bad_alloc&) {
        std::printf("out of memory\n");
    }
    std::printf("peak_kib %ld\n", peak_kib());
    return 0;
}
