#pragma once

// qv-refserver started as a child process on 127.0.0.1 (for what only a
// separate process shows: its memory, its log, its own start-up), plain
// socket clients that send exactly the bytes a test chooses, and a throw-away
// TLS certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

extern char** environ;

namespace refserver_test {

class ServerProcess {
  public:
    // Starts `qv-refserver serve --port 0 ARGS…`, standard error into `log`.
    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& log) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all = {QV_REFSERVER_EXE, "serve", "--port", "0"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_pid && m_announcement.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buffer[256];
                ssize_t n = read(fds[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                m_announcement.append(buffer, static_cast<std::size_t>(n));
            }
        }
        close(fds[0]);
        const std::string prefix = "listening on http://127.0.0.1:";
        if (m_announcement.rfind(prefix, 0) == 0)
            m_port = std::stoi(m_announcement.substr(prefix.size()));
    }
    ~ServerProcess() { stop(std::chrono::seconds(20)); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // 0 when the server did not announce itself.
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // What the server wrote to standard output before it listened (or gave up).
    const std::string& announcement() const { return m_announcement; }

    // Sends SIGTERM and returns the wait status once the server has ended;
    // nothing when it had to be killed after `timeout` (or never started).
    std::optional<int> stop(std::chrono::seconds timeout) {
        if (m_pid <= 0)
            return std::nullopt;
        kill(m_pid, SIGTERM);
        int status = 0;
        pid_t done = 0;
        testsupport::eventually([&] { return (done = waitpid(m_pid, &status, WNOHANG)) != 0; }, timeout,
                                std::chrono::milliseconds(10));
        if (done == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = 0;
        return done > 0 ? std::optional<int>(status) : std::nullopt;
    }

    // A kernel memory figure of the process in KiB: "VmHWM" (peak resident) or "VmRSS".
    std::uint64_t memory_kib(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(field + ":", 0) == 0)
                return std::stoull(line.substr(field.size() + 1));
        return 0;
    }

  private:
    pid_t m_pid = 0;
    int m_port = 0;
    std::string m_announcement;
};

// A TCP connection to 127.0.0.1:port; -1 when it failed.
inline int connect_local(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything the peer sends until it closes the connection (or `limit` bytes,
// or the receive time-out).
inline std::string read_until_closed(int fd, std::size_t limit = 1 << 20) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The status code of the first response in `raw`, 0 when there is none.
inline int status_of(const std::string& raw) {
    if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12)
        return 0;
    return std::atoi(raw.c_str() + 9);
}

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files.
inline void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* c = fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    fclose(c);
    FILE* k = fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
}

}  // namespace refserver_test
