#pragma once

// Bounds on the request line and header fields of every request, kept-alive
// ones included. httplib 0.11 reads header lines one byte at a time into
// memory with no bound on their number and checks a line's length only once
// it has been read whole, so the server's connections read through a budget
// that ends the input at the limits, before httplib holds the excess.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class Server;
class SSLServer;
}  // namespace httplib

namespace refserver {

struct HeaderLimits {
    // Header lines after the request line.
    std::size_t max_lines = 100;
    // The request line, the header lines and the blank line that ends them.
    std::size_t max_bytes = 64 * 1024;
};

// Follows the bytes of one request as they are handed to httplib, until the
// blank line that ends its header block.
class HeaderBudget {
  public:
    explicit HeaderBudget(HeaderLimits limits) : m_limits(limits) {}

    // A new request starts with the next byte.
    void start_request();
    // How many of `bytes` may be handed on; fewer than all once a limit is
    // crossed, and none after that until the next request.
    std::size_t admit(std::string_view bytes);
    bool exceeded() const { return m_state == State::Exceeded; }
    // The header block has ended: what follows is a body or the next request.
    bool past_headers() const { return m_state == State::Body; }

  private:
    enum class State { Headers, Body, Exceeded };
    HeaderLimits m_limits;
    State m_state = State::Headers;
    std::size_t m_bytes = 0;
    std::size_t m_lines = 0;  // complete lines, the request line included
    std::size_t m_line_length = 0;
    char m_last = '\0';
};

// An HTTP or HTTPS server whose connections read through a HeaderBudget, with
// httplib's own keep-alive rules. A request past the limits reads as cut off,
// which httplib answers through the error handler; header_limits_exceeded()
// tells the handler so, and the connection is closed after that answer.
std::unique_ptr<httplib::Server> make_limited_server(HeaderLimits limits);
std::unique_ptr<httplib::SSLServer> make_limited_tls_server(const char* cert_path, const char* key_path,
                                                            HeaderLimits limits);

// True while the current thread answers a request that crossed the header limits.
bool header_limits_exceeded();
// The client address of the connection the current thread serves (empty on
// other threads). httplib fills in Request::remote_addr only for requests
// whose headers it could read.
std::string connection_peer();

}  // namespace refserver
