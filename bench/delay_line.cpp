// A TCP relay on 127.0.0.1 that delays every byte by a fixed time in each
// direction, so that loopback benchmarks pay a real line's round trips.
//
//   qv_delay_line --listen 127.0.0.1:0 --to 127.0.0.1:PORT --delay-ms 10 [--queue-kib 16384]
//
// Prints the port it listens on (one line) and relays every accepted connection
// to --to. Each chunk read is stamped with its arrival and written to the other
// side once the delay has passed, while later chunks keep arriving: the line
// keeps its throughput, it does not pause per read. At most --queue-kib bytes
// wait per direction and connection; when they are full the relay stops reading
// that side, so the sender meets back-pressure as on a line whose window is
// full. One connection thus carries at most queue / delay: with the default
// of 16 MiB and 10 ms, 1.6 GiB/s. A new connection's first bytes toward the
// target wait one round trip more, what the TCP handshake costs on a real
// line (here the client's handshake is with the relay and costs nothing). An
// end of stream is passed on as a half-close after the delay, a reset as a
// reset. Both addresses must be on 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

  private:
    int m_fd = -1;
};

struct Options {
    sockaddr_in listen{};
    sockaddr_in to{};
    Clock::duration delay{};
    std::size_t queue_limit = 16u << 20;
};

enum class Mark { Data, End, Reset };

// Bytes without the zero-filling a std::vector would do on every read.
struct Bytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

struct Chunk {
    Clock::time_point due;
    Mark mark = Mark::Data;
    Bytes bytes;
    std::size_t sent = 0;
};

// One direction of a connection: bytes read from `from` wait in `queue` until due,
// then go to `to`. Both descriptors belong to the Connection.
struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Chunk> queue;
    std::size_t queued = 0;  // data bytes read and not yet written
    bool readable = false;   // edge-triggered: true until a read says EAGAIN
    bool writable = false;   // likewise for writes
    bool read_done = false;  // end or reset seen on `from`
    bool done = false;       // end passed on to `to`
    std::optional<Clock::time_point> scheduled;
};

struct Connection {
    std::uint64_t id = 0;
    Fd client;
    Fd server;
    bool connected = false;
    bool closed = false;
    Clock::time_point opened;
    Direction up;    // client to server
    Direction down;  // server to client
};

struct Timer {
    Clock::time_point due;
    std::uint64_t id;
    bool up;
    bool operator>(const Timer& other) const { return due > other.due; }
};

constexpr std::uint64_t listener_key = 0;
constexpr std::uint64_t timer_key = 1;
constexpr std::size_t read_size = 256 * 1024;

void set_nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closing with a zero linger time sends a reset instead of an end of stream.
void set_reset_on_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

class Relay {
  public:
    Relay(Options options, Fd listener, Fd epoll, Fd timer)
        : m_opt(options),
          m_listener(std::move(listener)),
          m_epoll(std::move(epoll)),
          m_timer(std::move(timer)),
          m_spare{std::make_unique_for_overwrite<char[]>(read_size), read_size} {}
    [[noreturn]] void run();

  private:
    void on_event(std::uint64_t key, std::uint32_t events);
    void accept_all();
    void open(Fd client);
    bool watch(int fd, std::uint64_t key, std::uint32_t events);
    bool on_connected(Connection& c);
    void read_from(Connection& c, Direction& d);
    Bytes take_read(std::size_t n);
    void push(Connection& c, Direction& d, Mark mark, Bytes bytes);
    void flush(Connection& c, Direction& d);
    bool send_front(Connection& c, Direction& d);
    void schedule(Connection& c, Direction& d, Clock::time_point due);
    void run_due_timers();
    void arm_timer();
    void finish(Connection& c, bool reset);
    Connection* find(std::uint64_t id);

    Options m_opt;
    Fd m_listener;
    Fd m_epoll;
    Fd m_timer;
    Bytes m_spare;  // the next read lands here
    std::uint64_t m_next_id = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
    std::vector<std::uint64_t> m_finished;  // erased after the current batch of events
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> m_timers;
    std::optional<Clock::time_point> m_armed;
};

void Relay::run() {
    epoll_event events[256];
    for (;;) {
        int n = ::epoll_wait(m_epoll.get(), events, 256, -1);
        if (n < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            std::exit(1);
        }
        for (int i = 0; i < n; ++i)
            on_event(events[i].data.u64, events[i].events);
        run_due_timers();
        for (std::uint64_t id : m_finished)
            m_connections.erase(id);
        m_finished.clear();
        arm_timer();
    }
}

Connection* Relay::find(std::uint64_t id) {
    auto it = m_connections.find(id);
    return it == m_connections.end() || it->second->closed ? nullptr : it->second.get();
}

// Keys: 0 the listener, 1 the timer, 2 * id + side for a connection's sockets
// (side 0 the client's, 1 the server's).
void Relay::on_event(std::uint64_t key, std::uint32_t events) {
    if (key == listener_key)
        return accept_all();
    if (key == timer_key) {
        std::uint64_t expirations;
        [[maybe_unused]] auto r = ::read(m_timer.get(), &expirations, sizeof expirations);
        return;
    }
    Connection* c = find(key >> 1);
    if (!c)
        return;
    const bool server_side = key & 1;
    if (server_side && !c->connected && !on_connected(*c))
        return;
    Direction& in = server_side ? c->down : c->up;
    Direction& out = server_side ? c->up : c->down;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        in.readable = true;
        read_from(*c, in);
    }
    if (!c->closed && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
        out.writable = true;
        flush(*c, out);
    }
}

void Relay::accept_all() {
    for (;;) {
        int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            open(Fd(fd));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN)
            std::perror("accept");
        return;
    }
}

bool Relay::watch(int fd, std::uint64_t key, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    return ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Relay::open(Fd client) {
    Fd server(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const bool started = server && (::connect(server.get(), reinterpret_cast<const sockaddr*>(&m_opt.to),
                                              sizeof m_opt.to) == 0 ||
                                    errno == EINPROGRESS);
    const std::uint64_t id = ++m_next_id;
    constexpr std::uint32_t all = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (!started || !watch(client.get(), 2 * id, all) || !watch(server.get(), 2 * id + 1, all)) {
        std::perror("relay: connection to the target");
        set_reset_on_close(client.get());
        return;
    }
    set_nodelay(client.get());
    set_nodelay(server.get());
    auto c = std::make_unique<Connection>();
    c->id = id;
    c->opened = Clock::now();
    c->up.from = c->down.to = client.get();
    c->up.to = c->down.from = server.get();
    c->down.writable = true;
    c->client = std::move(client);
    c->server = std::move(server);
    m_connections.emplace(id, std::move(c));
}

bool Relay::on_connected(Connection& c) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(c.server.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        // The target refused: the client sees its connection reset.
        finish(c, true);
        return false;
    }
    c.connected = true;
    return true;
}

void Relay::read_from(Connection& c, Direction& d) {
    while (!c.closed && d.readable && !d.read_done && d.queued < m_opt.queue_limit) {
        const std::size_t room = std::min(read_size, m_opt.queue_limit - d.queued);
        ssize_t n = ::recv(d.from, m_spare.data.get(), room, 0);
        if (n > 0) {
            push(c, d, Mark::Data, take_read(static_cast<std::size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            d.readable = false;
        } else {
            d.read_done = true;
            push(c, d, n == 0 ? Mark::End : Mark::Reset, {});
        }
    }
}

// A large read keeps its buffer (no copy at full speed), a small one is copied
// out so that a queue of small reads does not hold a large buffer each.
Bytes Relay::take_read(std::size_t n) {
    if (n >= read_size / 2) {
        Bytes full{std::move(m_spare.data), n};
        m_spare = {std::make_unique_for_overwrite<char[]>(read_size), read_size};
        return full;
    }
    Bytes copy{std::make_unique_for_overwrite<char[]>(n), n};
    std::memcpy(copy.data.get(), m_spare.data.get(), n);
    return copy;
}

void Relay::push(Connection& c, Direction& d, Mark mark, Bytes bytes) {
    Clock::time_point due = Clock::now() + m_opt.delay;
    // Towards the target nothing arrives before the handshake's round trip and one delay.
    if (&d == &c.up)
        due = std::max(due, c.opened + 3 * m_opt.delay);
    d.queued += bytes.size;
    d.queue.push_back({due, mark, std::move(bytes), 0});
    if (d.queue.size() == 1)
        schedule(c, d, due);
}

void Relay::schedule(Connection& c, Direction& d, Clock::time_point due) {
    if (d.scheduled == due)
        return;
    d.scheduled = due;
    m_timers.push({due, c.id, &d == &c.up});
}

// Writes what is due until the socket is full; the rest waits for its timer or
// for the socket to take more.
void Relay::flush(Connection& c, Direction& d) {
    const Clock::time_point now = Clock::now();
    while (!c.closed && d.writable && !d.queue.empty()) {
        Chunk& front = d.queue.front();
        if (front.due > now) {
            schedule(c, d, front.due);
            break;
        }
        if (front.mark == Mark::Reset)
            return finish(c, true);
        if (front.mark == Mark::End) {
            ::shutdown(d.to, SHUT_WR);
            d.done = true;
            d.queue.pop_front();
        } else if (!send_front(c, d)) {
            break;
        }
    }
    if (c.closed)
        return;
    read_from(c, d);  // room may have opened up
    if (!c.closed && c.up.done && c.down.done)
        finish(c, false);
}

bool Relay::send_front(Connection& c, Direction& d) {
    Chunk& front = d.queue.front();
    ssize_t n =
        ::send(d.to, front.bytes.data.get() + front.sent, front.bytes.size - front.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && errno == EAGAIN) {
        d.writable = false;
        return false;
    }
    if (n < 0) {
        finish(c, true);  // the receiver is gone: so is the sender's connection
        return false;
    }
    front.sent += static_cast<std::size_t>(n);
    d.queued -= static_cast<std::size_t>(n);
    if (front.sent == front.bytes.size)
        d.queue.pop_front();
    return true;
}

void Relay::run_due_timers() {
    const Clock::time_point now = Clock::now();
    while (!m_timers.empty() && m_timers.top().due <= now) {
        Timer t = m_timers.top();
        m_timers.pop();
        Connection* c = find(t.id);
        if (!c)
            continue;
        Direction& d = t.up ? c->up : c->down;
        if (d.scheduled == t.due)
            d.scheduled.reset();
        flush(*c, d);
    }
}

void Relay::arm_timer() {
    if (m_timers.empty() || m_armed == m_timers.top().due)
        return;
    m_armed = m_timers.top().due;
    // steady_clock is CLOCK_MONOTONIC on Linux.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m_armed->time_since_epoch()).count();
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1;
    ::timerfd_settime(m_timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

void Relay::finish(Connection& c, bool reset) {
    if (reset) {
        set_reset_on_close(c.client.get());
        set_reset_on_close(c.server.get());
    }
    c.client.reset();  // closing also takes the sockets out of the epoll set
    c.server.reset();
    c.closed = true;
    m_finished.push_back(c.id);
}

std::optional<sockaddr_in> parse_loopback(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 0 || port > 65535 ||
        ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1)
        return std::nullopt;
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127)
        return std::nullopt;  // a benchmark tool: loopback only
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    bool listen = false, to = false, delay = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        std::optional<sockaddr_in> address;
        if (flag == "--listen" && (address = parse_loopback(value))) {
            o.listen = *address;
            listen = true;
        } else if (flag == "--to" && (address = parse_loopback(value))) {
            o.to = *address;
            to = true;
        } else if (flag == "--delay-ms" && std::atof(value.c_str()) >= 0) {
            o.delay = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(std::atof(value.c_str())));
            delay = true;
        } else if (flag == "--queue-kib" && std::atol(value.c_str()) > 0) {
            o.queue_limit = static_cast<std::size_t>(std::atol(value.c_str())) * 1024;
        } else {
            return std::nullopt;
        }
    }
    if (argc % 2 == 0 || !listen || !to || !delay)
        return std::nullopt;
    return o;
}

Fd make_listener(const sockaddr_in& address) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 4096) != 0)
        return Fd();
    return fd;
}

// Hundreds of connections take two descriptors each.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: qv_delay_line --listen 127.0.0.1:PORT --to 127.0.0.1:PORT --delay-ms MS "
                     "[--queue-kib KIB]\n(both addresses on 127.0.0.0/8)\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();
    Fd listener = make_listener(options->listen);
    Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    Fd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    bool ok = listener && epoll && timer;
    ev.data.u64 = listener_key;
    ok = ok && ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, listener.get(), &ev) == 0;
    ev.data.u64 = timer_key;
    ok = ok && ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &ev) == 0;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (!ok || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        std::perror("qv_delay_line");
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(bound.sin_port)));
    std::fflush(stdout);
    Relay(*options, std::move(listener), std::move(epoll), std::move(timer)).run();
}
