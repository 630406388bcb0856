#pragma once

// nginx (Debian nginx-light) run by a test as a foreground child on 127.0.0.1
// and stopped with the test. POSIX only.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace testsupport {

std::optional<std::filesystem::path> find_nginx();

class NginxProcess {
  public:
    NginxProcess() = default;
    ~NginxProcess() { stop(); }
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    // Runs `nginx` with `prefix`/nginx.conf (errors in `prefix`/logs/error.log);
    // true once `port` takes connections, false when nginx ended (a port taken
    // after all: try another).
    bool start(const std::filesystem::path& nginx, const std::filesystem::path& prefix, int port);
    void stop();
    // The master process (for `kill -HUP`, nginx's reload); 0 when not running.
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = 0;
};

}  // namespace testsupport
