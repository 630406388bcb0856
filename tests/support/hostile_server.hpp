#pragma once

// Inputs of a broken or hostile server, generated without holding them: gzip
// streams that decompress to far more than they weigh, and a raw loopback
// server whose answer never ends.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// A gzip stream of `unit` repeated `count` times, as members of about 1 MiB of
// text each: a text of gigabytes costs one small compression and is never built
// whole.
std::string gzip_repeated(std::string_view unit, std::uint64_t count);

// Answers every connection on 127.0.0.1 with `head` followed by `unit` over and
// over, until the client goes away or the server is destroyed. The request
// itself is read up to its blank line and otherwise ignored.
class EndlessServer {
  public:
    EndlessServer(std::string head, std::string unit);
    ~EndlessServer();
    EndlessServer(const EndlessServer&) = delete;
    EndlessServer& operator=(const EndlessServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    // Bytes sent after the head, over all connections so far.
    std::uint64_t unit_bytes_sent() const { return m_sent.load(); }

  private:
    void serve();

    std::string m_head;
    std::string m_unit;
    std::intptr_t m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_sent{0};
    std::thread m_thread;
};

}  // namespace testsupport
