#include "support/hostile_server.hpp"

#include "support/gzip.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
constexpr int send_flags = 0;
void close_socket(Socket s) {
    closesocket(s);
}
bool would_block() {
    return WSAGetLastError() == WSAETIMEDOUT || WSAGetLastError() == WSAEWOULDBLOCK;
}
void set_timeouts(Socket s) {
    DWORD ms = 100;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
struct WinsockInit {
    WinsockInit() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
#else
using Socket = int;
// A client that hangs up must not kill the test with SIGPIPE.
constexpr int send_flags = MSG_NOSIGNAL;
void close_socket(Socket s) {
    ::close(s);
}
bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
void set_timeouts(Socket s) {
    timeval tv{0, 100'000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
#endif

// Whether a connection waits to be accepted, after at most 100 ms. A blocking
// accept() cannot be woken to see the stop flag: Windows (and Wine) ignore
// SO_RCVTIMEO for it, so once the last client had gone the server's thread, and
// the destructor joining it, waited for ever.
bool connection_waiting(Socket listener) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    timeval tv{0, 100'000};
    return ::select(static_cast<int>(listener) + 1, &readable, nullptr, nullptr, &tv) > 0;
}

}  // namespace

std::string gzip_repeated(std::string_view unit, std::uint64_t count) {
    // Whole units of about 1 MiB form one member, compressed once and repeated;
    // the rest of the count is one last member.
    const std::uint64_t per_member =
        std::max<std::uint64_t>(1, (1u << 20) / std::max<std::size_t>(1, unit.size()));
    auto member_of = [&](std::uint64_t units) {
        std::string text;
        text.reserve(static_cast<std::size_t>(units * unit.size()));
        for (std::uint64_t i = 0; i < units; ++i)
            text.append(unit);
        return gzip(text);
    };
    std::string out;
    if (count >= per_member) {
        const std::string member = member_of(per_member);
        out.reserve(static_cast<std::size_t>(count / per_member * member.size()));
        for (std::uint64_t i = 0; i < count / per_member; ++i)
            out.append(member);
    }
    if (count % per_member != 0 || count == 0)
        out.append(member_of(count % per_member));
    return out;
}

EndlessServer::EndlessServer(std::string head, std::string unit)
    : m_head(std::move(head)), m_unit(std::move(unit)) {
#ifdef _WIN32
    static WinsockInit winsock;
#endif
    if (m_unit.empty())
        throw std::invalid_argument("EndlessServer needs a non-empty unit");
    Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close_socket(s);
        throw std::runtime_error("endless server cannot listen on 127.0.0.1");
    }
    m_listener = static_cast<std::intptr_t>(s);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { serve(); });
}

EndlessServer::~EndlessServer() {
    m_stop = true;
    m_thread.join();
    close_socket(static_cast<Socket>(m_listener));
}

std::string EndlessServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void EndlessServer::serve() {
    const auto listener = static_cast<Socket>(m_listener);
    while (!m_stop) {
        if (!connection_waiting(listener))
            continue;
        Socket c = ::accept(listener, nullptr, nullptr);
#ifdef _WIN32
        if (c == INVALID_SOCKET)
            continue;
#else
        if (c < 0)
            continue;
#endif
        set_timeouts(c);
        // The request's head, up to its blank line.
        std::string request;
        char buf[4096];
        while (!m_stop && request.find("\r\n\r\n") == std::string::npos) {
            int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
            if (n > 0)
                request.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || !would_block())
                break;
        }
        // Sends `data` whole; false once the client is gone or the server stops.
        auto send_all = [&](std::string_view data) {
            while (!data.empty()) {
                if (m_stop)
                    return false;
                int n = static_cast<int>(::send(c, data.data(), static_cast<int>(data.size()), send_flags));
                if (n > 0)
                    data.remove_prefix(static_cast<std::size_t>(n));
                else if (!would_block())
                    return false;
            }
            return true;
        };
        if (request.find("\r\n\r\n") != std::string::npos && send_all(m_head)) {
            while (send_all(m_unit))
                m_sent += m_unit.size();
        }
        close_socket(c);
    }
}

}  // namespace testsupport
