/*
 * Runs many requests on one libcurl multi handle. add takes an easy handle, reused from spare or
 * newly made, and wraps the request and its callbacks in a heap Slot keyed by that handle in
 * active. It then adds the handle to the multi. wait drives the multi, polls only when nothing has
 * finished, and turns each finished handle into a Done through take, which returns the handle to
 * spare. perform builds one blocking request on top of add and wait.
 */
#include "core/net/http_batch.hpp"

#include <unordered_map>

#include "core/net/detail/http_transfer.hpp"

namespace core {

namespace {

// Holds everything a live transfer refers to: transfer points at this Slot's own on_head and
// on_chunk, and configure is handed slot->request.
struct Slot {
    std::uint64_t id = 0;
    HttpRequest request;
    HeadCallback on_head;
    ChunkCallback on_chunk;
    http_detail::Transfer transfer;
};

}  // namespace

struct HttpBatch::State {
    HttpTimeouts timeouts;
    std::optional<std::string> trusted_pem;
    CURLM* multi = nullptr;
    // Handles of ended requests, reset and used again.
    std::vector<CURL*> spare;
    std::unordered_map<CURL*, std::unique_ptr<Slot>> active;
    Done::Over last_over = Done::Over::Nothing;

    // Handles still in flight are removed from the multi before they are cleaned up. The multi is
    // cleaned last because removing a handle needs it.
    ~State() {
        for (auto& [curl, slot] : active) {
            curl_multi_remove_handle(multi, curl);
            curl_easy_cleanup(curl);
        }
        for (CURL* curl : spare)
            curl_easy_cleanup(curl);
        if (multi)
            curl_multi_cleanup(multi);
    }

    // A fresh handle is null if curl_easy_init fails, and add reports that.
    CURL* handle() {
        if (spare.empty())
            return curl_easy_init();
        CURL* curl = spare.back();
        spare.pop_back();
        return curl;
    }

    Done take(CURLMsg* msg) {
        CURL* curl = msg->easy_handle;
        // The extracted node keeps the Slot alive until this returns, so finish can still read its
        // transfer after the map entry is gone.
        auto node = active.extract(curl);
        Slot& slot = *node.mapped();
        Done done{slot.id, http_detail::finish(msg->data.result, slot.transfer)};
        long version = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
        // When no response arrived the version stays 0 and over stays Nothing. HTTP/3's constant
        // is above 2.0's, so HTTP/3 also counts as Streams.
        if (version >= CURL_HTTP_VERSION_2_0)
            done.over = Done::Over::Streams;
        else if (version != 0)
            done.over = Done::Over::Http1;
        // This is recorded for failed requests too, so after a request that got no response
        // last_over reports Nothing.
        last_over = done.over;
        curl_multi_remove_handle(multi, curl);
        spare.push_back(curl);
        return done;
    }

    // Ends a request without an answer; its handle is used again.
    void drop(std::uint64_t id) {
        // active is keyed by handle, so the id has to be searched for. With duplicate ids only the
        // first match is dropped, and an unknown id does nothing.
        for (auto it = active.begin(); it != active.end(); ++it) {
            if (it->second->id != id)
                continue;
            curl_multi_remove_handle(multi, it->first);
            spare.push_back(it->first);
            active.erase(it);
            return;
        }
    }
};

HttpBatch::HttpBatch(HttpTimeouts timeouts, std::optional<std::string> trusted_pem, unsigned connections)
    : m_state(std::make_unique<State>()) {
    http_detail::global_init();
    m_state->timeouts = timeouts;
    m_state->trusted_pem = std::move(trusted_pem);
    m_state->multi = curl_multi_init();
    // A null multi is not reported here. add then fails for every request, and wait returns
    // nothing.
    if (m_state->multi) {
        curl_multi_setopt(m_state->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(m_state->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
        // As many streams on a connection as its server allows, not libcurl's 100.
        curl_multi_setopt(m_state->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    }
}

HttpBatch::~HttpBatch() = default;

Result<void> HttpBatch::add(std::uint64_t id, HttpRequest request, HeadCallback on_head,
                            ChunkCallback on_chunk) {
    return add(id, std::move(request), std::move(on_head), std::move(on_chunk), false);
}

Result<void> HttpBatch::add(std::uint64_t id, HttpRequest request, HeadCallback on_head,
                            ChunkCallback on_chunk, bool alone) {
    // Headers are checked before a handle is taken, so a refused request uses none.
    if (auto checked = http_detail::check_headers(request); !checked)
        return checked;
    CURL* curl = m_state->multi ? m_state->handle() : nullptr;
    if (!curl)
        return fail(LauncherError::network("cannot initialise the HTTP client"));
    auto slot = std::make_unique<Slot>();
    slot->id = id;
    slot->request = std::move(request);
    slot->on_head = std::move(on_head);
    slot->on_chunk = std::move(on_chunk);
    slot->transfer.on_head = &slot->on_head;
    slot->transfer.on_chunk = &slot->on_chunk;
    http_detail::configure(curl, slot->request, slot->transfer, m_state->timeouts, m_state->trusted_pem);
    // alone is true only for perform, which gives its single request the larger
    // max_response_header_bytes.
    slot->transfer.header_limit = alone ? max_response_header_bytes : max_batch_header_bytes;
    // Waits for the first connection to tell whether it multiplexes, rather than
    // opening one per request at the start.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    // On failure the handle goes back to spare and the slot is destroyed with its callbacks.
    if (curl_multi_add_handle(m_state->multi, curl) != CURLM_OK) {
        m_state->spare.push_back(curl);
        return fail(LauncherError::network("cannot start the request"));
    }
    m_state->active.emplace(curl, std::move(slot));
    return {};
}

std::vector<HttpBatch::Done> HttpBatch::wait(std::chrono::milliseconds timeout) {
    std::vector<Done> ended;
    if (!m_state->multi)
        return ended;
    int running = 0;
    // This first call starts newly added handles and moves data without blocking.
    curl_multi_perform(m_state->multi, &running);
    // The code polls only when every active request is still running, or when none is active. For
    // example, with 5 active and running at 4, one has ended and is returned at once, with no
    // wait.
    if (running > 0 && static_cast<std::size_t>(running) == m_state->active.size()) {
        curl_multi_poll(m_state->multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
        curl_multi_perform(m_state->multi, &running);
    } else if (m_state->active.empty()) {
        curl_multi_poll(m_state->multi, nullptr, 0, static_cast<int>(timeout.count()), nullptr);
    }
    int left = 0;
    // Other message kinds are skipped. Only CURLMSG_DONE ends a request.
    while (CURLMsg* msg = curl_multi_info_read(m_state->multi, &left))
        if (msg->msg == CURLMSG_DONE)
            ended.push_back(m_state->take(msg));
    return ended;
}

std::size_t HttpBatch::in_flight() const {
    return m_state->active.size();
}

Result<HttpResponseHead> HttpBatch::perform(HttpRequest request, HeadCallback on_head,
                                            ChunkCallback on_chunk) {
    constexpr std::uint64_t own_id = UINT64_MAX;
    // With a cancel flag the loop waits in 100 ms steps, so a set flag is noticed within about
    // that long. Without one it waits in 1 s steps.
    constexpr std::chrono::milliseconds cancel_poll{100};
    const std::atomic<bool>* cancel = request.cancel;
    if (auto added = add(own_id, std::move(request), std::move(on_head), std::move(on_chunk), true); !added)
        return fail(added.error());
    while (in_flight() > 0) {
        // Other requests in flight on the batch also progress here. Their Done results are
        // dropped, since only own_id's result is returned.
        for (auto& done : wait(cancel ? cancel_poll : std::chrono::milliseconds(1000)))
            if (done.id == own_id)
                return std::move(done.result);
        // Also while connecting, which no transfer callback sees.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            m_state->drop(own_id);
            return fail(LauncherError::cancelled());
        }
    }
    // This is reached when nothing remains in flight but no Done carried own_id.
    return fail(LauncherError::network("the request ended without an answer"));
}

Result<HttpResponseHead> perform_on(HttpBatch* batch, HttpAgent& agent, HttpRequest request,
                                    const HeadCallback& on_head, const ChunkCallback& on_chunk) {
    // The batch takes the request by value because it stores it in a Slot. The agent only borrows
    // it.
    return batch ? batch->perform(std::move(request), on_head, on_chunk)
                 : agent.perform(request, on_head, on_chunk);
}

HttpBatch::Done::Over HttpBatch::last_over() const {
    return m_state->last_over;
}

}  // namespace core
