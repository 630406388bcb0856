#include "refserver/header_limits.hpp"

#include <httplib.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <vector>

namespace refserver {

void HeaderBudget::start_request() {
    m_state = State::Headers;
    m_bytes = 0;
    m_lines = 0;
    m_line_length = 0;
    m_last = '\0';
}

std::size_t HeaderBudget::admit(std::string_view bytes) {
    std::size_t i = 0;
    for (; i < bytes.size() && m_state == State::Headers; ++i) {
        if (m_bytes == m_limits.max_bytes) {
            m_state = State::Exceeded;
            return i;
        }
        ++m_bytes;
        if (bytes[i] != '\n') {
            m_last = bytes[i];
            ++m_line_length;
            continue;
        }
        // Only CRLF on its own ends the block, as for httplib (a bare LF line is skipped).
        bool blank = m_line_length == 1 && m_last == '\r';
        if (m_lines > 0 && blank) {
            m_state = State::Body;
        } else if (m_lines > m_limits.max_lines) {
            // The line's end is withheld, so httplib drops the line unread.
            m_state = State::Exceeded;
            return i;
        }
        ++m_lines;
        m_line_length = 0;
        m_last = '\0';
    }
    // Past the block, the rest is a body or the next request: not counted here.
    return m_state == State::Exceeded ? i : bytes.size();
}

namespace {

using Clock = std::chrono::steady_clock;

int wait_for(socket_t sock, short events, int ms) {
    pollfd p{sock, events, 0};
    int ready;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

int to_ms(time_t sec, time_t usec) {
    return static_cast<int>(sec * 1000 + usec / 1000);
}

void describe(const sockaddr_storage& addr, socklen_t length, std::string& ip, int& port) {
    if (addr.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    else if (addr.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    else
        return;
    char host[NI_MAXHOST] = {};
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) == 0)
        ip = host;
}

struct Timeouts {
    int read_ms = 5000;
    int write_ms = 5000;
};

// One accepted connection, plain or TLS, as httplib reads and writes it; one
// stream for the whole connection, so bytes of a next request read ahead are kept.
class Connection final : public httplib::Stream {
  public:
    Connection(socket_t sock, SSL* ssl, Timeouts timeouts, HeaderLimits limits)
        : m_sock(sock), m_ssl(ssl), m_timeouts(timeouts), m_budget(limits), m_buffer(16384) {}

    bool is_readable() const override {
        return buffered() || wait_for(m_sock, POLLIN, m_timeouts.read_ms) > 0;
    }
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_sock; }

    HeaderBudget& budget() { return m_budget; }
    const HeaderBudget& budget() const { return m_budget; }
    // Whether a request starts arriving within `wait`; false as soon as the server stops.
    bool await_request(std::chrono::seconds wait, const std::atomic<socket_t>& listener) const;

  private:
    bool buffered() const { return m_begin < m_end || (m_ssl && SSL_pending(m_ssl) > 0); }
    ssize_t fill();

    socket_t m_sock;
    SSL* m_ssl;
    Timeouts m_timeouts;
    HeaderBudget m_budget;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

bool Connection::is_writable() const {
    // As httplib's own streams: nothing more for a peer that has gone.
    if (wait_for(m_sock, POLLOUT, m_timeouts.write_ms) <= 0)
        return false;
    if (wait_for(m_sock, POLLIN, 0) == 0)
        return true;
    char byte;
    return recv(m_sock, &byte, 1, MSG_PEEK) > 0;
}

ssize_t Connection::fill() {
    if (!is_readable())
        return -1;
    ssize_t n;
    if (m_ssl) {
        ERR_clear_error();
        int got = SSL_read(m_ssl, m_buffer.data(), static_cast<int>(m_buffer.size()));
        n = got > 0 ? got : SSL_get_error(m_ssl, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    } else {
        do {
            n = recv(m_sock, m_buffer.data(), m_buffer.size(), 0);
        } while (n < 0 && errno == EINTR);
    }
    m_begin = 0;
    m_end = n > 0 ? static_cast<std::size_t>(n) : 0;
    return n;
}

// Past a limit the request reads as ended: httplib then answers it as cut off
// and holds nothing beyond the limit.
ssize_t Connection::read(char* ptr, size_t size) {
    if (m_begin == m_end) {
        if (m_budget.exceeded())
            return 0;
        if (ssize_t n = fill(); n <= 0)
            return n;
    }
    std::size_t n = std::min(size, m_end - m_begin);
    n = m_budget.admit(std::string_view(m_buffer.data() + m_begin, n));
    std::memcpy(ptr, m_buffer.data() + m_begin, n);
    m_begin += n;
    return static_cast<ssize_t>(n);
}

ssize_t Connection::write(const char* ptr, size_t size) {
    if (wait_for(m_sock, POLLOUT, m_timeouts.write_ms) <= 0)
        return -1;
    if (m_ssl) {
        ERR_clear_error();
        int sent = SSL_write(m_ssl, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
        return sent > 0 ? sent : -1;
    }
    ssize_t sent;
    do {
        sent = send(m_sock, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getpeername(m_sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        describe(addr, length, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        describe(addr, length, ip, port);
}

bool Connection::await_request(std::chrono::seconds wait, const std::atomic<socket_t>& listener) const {
    if (buffered())
        return true;
    auto deadline = Clock::now() + wait;
    while (listener != INVALID_SOCKET) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        int ready = wait_for(m_sock, POLLIN, static_cast<int>(std::min<long long>(left, 100)));
        if (ready != 0)
            return ready > 0;
    }
    return false;
}

// The connection the current thread serves, for httplib's handlers and logger.
thread_local const Connection* t_connection = nullptr;

struct Outcome {
    bool ok = false;       // the last request was answered
    bool refused = false;  // it crossed the header limits
};

using ProcessRequest = std::function<bool(httplib::Stream&, bool close_connection, bool& connection_closed)>;

// httplib's keep-alive loop (at most `max_requests`, each within `wait` of
// the last), with the budget restarted for every request.
Outcome serve(Connection& connection, std::size_t max_requests, std::chrono::seconds wait,
              const std::atomic<socket_t>& listener, const ProcessRequest& process) {
    struct Current {
        explicit Current(const Connection& connection) { t_connection = &connection; }
        ~Current() { t_connection = nullptr; }
    } current(connection);
    Outcome outcome;
    for (std::size_t left = max_requests; left > 0 && connection.await_request(wait, listener); --left) {
        connection.budget().start_request();
        bool closed = false;
        outcome.ok = process(connection, left == 1, closed);
        outcome.refused = connection.budget().exceeded();
        if (!outcome.ok || closed || outcome.refused)
            break;
    }
    return outcome;
}

// After a refusal the client may still be sending headers. Closing with them
// unread sends a reset, which destroys the answer if the client has not
// acknowledged it yet. So the sending side is closed first, and what arrives
// is dropped until the answer is acknowledged and the client pauses or has
// sent 1 MiB more; for 1 s at most.
void linger(socket_t sock) {
    shutdown(sock, SHUT_WR);
    char scrap[16384];
    std::size_t dropped = 0;
    auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
        int unacknowledged = 0;
        bool acknowledged = ioctl(sock, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
        int ready = wait_for(sock, POLLIN, 50);
        if (ready < 0 || (acknowledged && (ready == 0 || dropped >= (1u << 20))))
            break;
        if (ready == 0)
            continue;
        ssize_t n = recv(sock, scrap, sizeof scrap, 0);
        if (n <= 0)
            break;
        dropped += static_cast<std::size_t>(n);
    }
}

void close_socket(socket_t sock, bool refused) {
    if (refused)
        linger(sock);
    else
        shutdown(sock, SHUT_RDWR);
    close(sock);
}

// The connection handling shared by the plain and the TLS server.
template <class Base>
class Limited : public Base {
  public:
    template <class... Args>
    explicit Limited(HeaderLimits limits, Args&&... args)
        : Base(std::forward<Args>(args)...), m_limits(limits) {}

  protected:
    Outcome serve_socket(socket_t sock, SSL* ssl) {
        Connection connection(sock, ssl, timeouts(), m_limits);
        std::function<void(httplib::Request&)> setup;
        if (ssl)
            setup = [ssl](httplib::Request& req) { req.ssl = ssl; };
        return serve(connection, this->keep_alive_max_count_,
                     std::chrono::seconds(this->keep_alive_timeout_sec_), this->svr_sock_,
                     [&](httplib::Stream& stream, bool close, bool& closed) {
                         return this->process_request(stream, close, closed, setup);
                     });
    }
    Timeouts timeouts() const {
        return {to_ms(this->read_timeout_sec_, this->read_timeout_usec_),
                to_ms(this->write_timeout_sec_, this->write_timeout_usec_)};
    }

  private:
    HeaderLimits m_limits;
};

class LimitedServer final : public Limited<httplib::Server> {
  public:
    using Limited::Limited;

  private:
    bool process_and_close_socket(socket_t sock) override {
        Outcome outcome = serve_socket(sock, nullptr);
        close_socket(sock, outcome.refused);
        return outcome.ok;
    }
};

class LimitedTlsServer final : public Limited<httplib::SSLServer> {
  public:
    using Limited::Limited;

  private:
    bool process_and_close_socket(socket_t sock) override;
};

bool LimitedTlsServer::process_and_close_socket(socket_t sock) {
    // The handshake blocks; the socket's own time-outs bound each of its reads and writes.
    Timeouts t = timeouts();
    timeval read_timeout{t.read_ms / 1000, (t.read_ms % 1000) * 1000};
    timeval write_timeout{t.write_ms / 1000, (t.write_ms % 1000) * 1000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
    ERR_clear_error();
    SSL* ssl = SSL_new(ssl_context());
    Outcome outcome;
    if (ssl && SSL_set_fd(ssl, static_cast<int>(sock)) == 1 && SSL_accept(ssl) == 1) {
        outcome = serve_socket(sock, ssl);
        // As httplib: close_notify only after an answered request.
        if (outcome.ok)
            SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    close_socket(sock, outcome.refused);
    return outcome.ok;
}

}  // namespace

std::unique_ptr<httplib::Server> make_limited_server(HeaderLimits limits) {
    return std::make_unique<LimitedServer>(limits);
}

std::unique_ptr<httplib::SSLServer> make_limited_tls_server(const char* cert_path, const char* key_path,
                                                            HeaderLimits limits) {
    return std::make_unique<LimitedTlsServer>(limits, cert_path, key_path);
}

bool header_limits_exceeded() {
    return t_connection && t_connection->budget().exceeded();
}

std::string connection_peer() {
    std::string ip;
    int port = 0;
    if (t_connection)
        t_connection->get_remote_ip_and_port(ip, port);
    return ip;
}

}  // namespace refserver
