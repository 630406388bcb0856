#pragma once

// Many requests at once over few connections. On a server that speaks HTTP/2
// they travel as streams of one connection; otherwise each takes a connection
// of its own, at most `connections` to a host. Requests wait for no one: a small
// file costs a round trip shared with every other in flight, not one of its own.
//
// One thread owns a batch: it adds, waits and takes the results, and the
// requests' callbacks run on it, inside wait().
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.hpp"

namespace core {

class HttpBatch {
  public:
    HttpBatch(HttpTimeouts timeouts, std::optional<std::string> trusted_pem, unsigned connections);
    ~HttpBatch();
    HttpBatch(const HttpBatch&) = delete;
    HttpBatch& operator=(const HttpBatch&) = delete;

    struct Done {
        std::uint64_t id = 0;
        // As HttpAgent::perform would have answered.
        Result<HttpResponseHead> result;
        // How the answer came: not at all, over HTTP/1.x, or as a stream of a
        // shared connection (HTTP/2 or later).
        enum class Over { Nothing, Http1, Streams } over = Over::Nothing;
    };

    // Starts a request; `id` names it in its Done. Fails only for headers that
    // cannot be sent or a client that cannot be set up. Its response headers may
    // cost max_batch_header_bytes.
    Result<void> add(std::uint64_t id, HttpRequest request, HeadCallback on_head, ChunkCallback on_chunk);
    // Moves the requests on, waiting up to `timeout` for something to happen, and
    // returns those that ended.
    std::vector<Done> wait(std::chrono::milliseconds timeout);
    std::size_t in_flight() const;

    // One request on its own, answered as HttpAgent::perform would, with nothing
    // else in flight: the connection it opens stays for the requests after it.
    Result<HttpResponseHead> perform(HttpRequest request, HeadCallback on_head = {}, ChunkCallback on_chunk = {});
    // How the last request that ended was answered.
    Done::Over last_over() const;

  private:
    Result<void> add(std::uint64_t id, HttpRequest request, HeadCallback on_head, ChunkCallback on_chunk,
                     bool alone);

    struct State;
    std::unique_ptr<State> m_state;
};

// One request through `batch` when there is one, else through `agent`.
Result<HttpResponseHead> perform_on(HttpBatch* batch, HttpAgent& agent, HttpRequest request,
                                    const HeadCallback& on_head, const ChunkCallback& on_chunk);

}  // namespace core
