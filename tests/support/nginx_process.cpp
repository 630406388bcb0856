/*
 * Runs nginx as a test's child process on POSIX. find_nginx checks a few fixed install paths.
 * start spawns nginx in the foreground with stdout and stderr sent to /dev/null, then polls until
 * the port accepts a loopback connection or the child exits. stop sends SIGTERM and falls back to
 * SIGKILL. m_pid is the only state, and 0 means nothing is running.
 */
#include "support/nginx_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::optional<fs::path> find_nginx() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
        if (fs::exists(candidate))
            return fs::path(candidate);
    return std::nullopt;
}

bool NginxProcess::start(const fs::path& nginx, const fs::path& prefix, int port) {
    // Starting again first stops and reaps any child already running.
    stop();
    std::vector<std::string> args = {nginx.string(),
                                     "-g",
                                     "daemon off;",
                                     "-p",
                                     prefix.string(),
                                     "-e",
                                     (prefix / "logs/error.log").string(),
                                     "-c",
                                     (prefix / "nginx.conf").string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        m_pid = 0;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        int status = 0;
        // A child that has already exited, for example because the port is taken, is reaped here
        // and reported as false.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            return false;
        }
        if (accepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // If the child is still alive after 10 s, start returns true even though the port never
    // accepted.
    return true;
}

void NginxProcess::stop() {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    int status = 0;
    // Gives the master 10 s to exit after SIGTERM, polling every 10 ms. Otherwise SIGKILL and a
    // blocking waitpid reap it.
    if (!eventually([&] { return waitpid(m_pid, &status, WNOHANG) != 0; }, std::chrono::seconds(10),
                    std::chrono::milliseconds(10))) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = 0;
}

}  // namespace testsupport
