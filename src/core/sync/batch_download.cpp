#include "core/sync/batch_download.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "core/base/text.hpp"
#include "core/net/http_batch.hpp"
#include "core/platform/platform.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds poll_step{50};

// One file's request in flight.
struct Fetch {
    std::size_t index = 0;
    std::size_t origin = 0;
    std::uint64_t size = 0;
    std::string body;
    bool accepted = false;  // a 2xx of the listed length has begun
    bool refused = false;   // the answer is not the listed file
};

class BatchFetcher {
  public:
    BatchFetcher(DownloadRun& run, const std::vector<std::size_t>& batched, BatchQueue& queue,
                 BatchQueue& retries, unsigned connections)
        : m_run(run),
          m_batched(batched),
          m_queue(queue),
          m_retries(retries),
          m_own(run.open_batch ? nullptr
                               : std::make_unique<HttpBatch>(
                                     run.timeouts, run.client.agent().trusted_certificates(), connections)),
          m_http(run.open_batch ? *run.open_batch : *m_own),
          m_limit(first_limit(run, m_http, connections)) {}

    // Only TLS can negotiate HTTP/2 (a plain connection could be multiplexed
    // only by prior knowledge), so a plain origin gets one request, whose answer
    // hands the rest to the workers. A connection to the same origin that
    // already answered as streams (the manifest's) needs no such test.
    static unsigned first_limit(const DownloadRun& run, const HttpBatch& http, unsigned connections) {
        const std::string& origin = run.origins.origin(run.origins.preferred());
        if (http.last_over() == HttpBatch::Done::Over::Streams && origin == run.client.base_url())
            return batch_streams;
        return is_https_url(origin) ? std::max(1u, std::min(connections, batch_first_requests)) : 1;
    }

    void run() {
        while (!m_run.cancel.load()) {
            start_more();
            if (m_fetches.empty() && m_next == m_batched.size())
                return;
            for (auto& done : m_http.wait(poll_step))
                settle(std::move(done));
        }
        // Stopped: what arrived of the files still in flight stays for the next run.
        for (auto& [id, fetch] : m_fetches)
            if (!keep_partial(fetch))
                m_run.bytes.refund(fetch.body.size());
    }

  private:
    void start_more() {
        while (m_next < m_batched.size() && m_fetches.size() < m_limit) {
            const std::size_t index = m_batched[m_next];
            if (!m_queue.has_room(m_in_flight_bytes, m_run.entries[index].size))
                return;
            ++m_next;
            start(index);
        }
    }

    void start(std::size_t index) {
        // A partial left from before is continued by the one-request way.
        const fs::path partial = partial_path(m_run, index);
        if (platform::file_info(partial).kind != platform::FileKind::Missing) {
            m_queue.push(BatchItem{index, std::string::npos, false, {}});
            return;
        }
        // A folder that cannot be made fails the file there, before any request.
        if (!m_run.folders_made && !make_folder(index)) {
            m_retries.push(BatchItem{index, std::string::npos, false, {}});
            return;
        }
        const std::size_t origin = m_run.origins.preferred();
        const std::uint64_t id = m_next_id++;
        Fetch& fetch = m_fetches[id];
        fetch = Fetch{index, origin, m_run.entries[index].size, {}, false, false};
        m_run.origins.record_attempt(origin);
        HttpRequest request{.url = origin_file_url(m_run, origin, m_run.entries[index].path),
                            .timeout = TimeoutKind::Stall,
                            .limited = true,
                            .cancel = &m_run.cancel};
        auto added = m_http.add(
            id, std::move(request), [this, &fetch](const HttpResponseHead& h) { return accepts(fetch, h); },
            [this, &fetch](std::string_view piece) { return receive(fetch, piece); });
        if (!added) {
            m_fetches.erase(id);
            m_retries.push(BatchItem{index, std::string::npos, false, {}});
            return;
        }
        m_in_flight_bytes += fetch.size;
    }

    // Once a connection multiplexes, many requests share its round trips. A
    // server that answers over HTTP/1.1 gains nothing from the batch: the
    // workers, each with a connection, ask for the rest as they would anyway.
    // Learnt from the first response's head, so a large first file does not
    // hold the rest up.
    void learn_protocol(std::uint8_t major) {
        if (major >= 2)
            m_limit = std::max(m_limit, batch_streams);
        else if (major == 1)
            hand_back();
    }

    void hand_back() {
        if (m_next < m_batched.size())
            m_queue.hand_back(m_batched, m_next);
        m_next = m_batched.size();
    }

    bool make_folder(std::size_t index) const {
        return platform::create_folders(
                   (m_run.game_dir / path_from_utf8(m_run.entries[index].path)).parent_path())
            .has_value();
    }

    bool accepts(Fetch& fetch, const HttpResponseHead& h) {
        learn_protocol(h.http_major);
        const auto length = h.content_length();
        fetch.refused = h.status < 200 || h.status > 299 || (length && *length != fetch.size);
        fetch.accepted = !fetch.refused;
        return fetch.accepted;
    }

    // The bytes of a transfer that broke off stay as the file's partial, as they
    // would on the one-request way, which continues from there.
    bool keep_partial(const Fetch& fetch) {
        if (!fetch.accepted || fetch.refused || fetch.body.empty())
            return false;
        const fs::path partial = partial_path(m_run, fetch.index);
        DownloadSink sink(m_run.entries[fetch.index].path, Durability::FileSystem);
        if (sink.open_new(partial) && sink.write(fetch.body) && sink.close())
            return true;
        sink.abandon();
        remove_quietly(partial);
        return false;
    }

    bool receive(Fetch& fetch, std::string_view piece) {
        if (m_run.cancel.load(std::memory_order_relaxed))
            return false;
        // More than listed: not the file, and not to be held.
        if (piece.size() > fetch.size - fetch.body.size()) {
            fetch.refused = true;
            return false;
        }
        fetch.body.append(piece);
        m_run.bytes.received(piece.size());
        m_run.bytes.credit(piece.size());
        return true;
    }

    void settle(HttpBatch::Done done) {
        auto node = m_fetches.extract(done.id);
        Fetch& fetch = node.mapped();
        m_in_flight_bytes -= fetch.size;
        learn_protocol(done.over == HttpBatch::Done::Over::Streams ? 2
                       : done.over == HttpBatch::Done::Over::Http1 ? 1
                                                                   : 0);
        if (done.result && !fetch.refused && fetch.body.size() == fetch.size) {
            m_queue.push(BatchItem{fetch.index, fetch.origin, true, std::move(fetch.body)});
            return;
        }
        const bool kept = keep_partial(fetch);
        // The one-request way counts a kept partial's bytes again when it takes it up.
        if (!kept || !m_run.cancel.load())
            m_run.bytes.refund(fetch.body.size());
        if (m_run.cancel.load())
            return;
        m_run.origins.record_failure(fetch.origin);
        m_retries.push(BatchItem{fetch.index, fetch.origin, false, {}});
    }

    DownloadRun& m_run;
    const std::vector<std::size_t>& m_batched;
    BatchQueue& m_queue;
    BatchQueue& m_retries;
    // Before the batch, whose requests' callbacks write into them.
    std::unordered_map<std::uint64_t, Fetch> m_fetches;
    std::unique_ptr<HttpBatch> m_own;
    HttpBatch& m_http;
    // A few requests until the server's first answer tells whether it multiplexes.
    unsigned m_limit;
    std::size_t m_next = 0;
    std::uint64_t m_next_id = 0;
    std::uint64_t m_in_flight_bytes = 0;
};

}  // namespace

void split_for_batch(DownloadRun& run, std::vector<std::size_t>& batched) {
    run.one_by_one.clear();
    batched.clear();
    for (std::size_t i : run.selected) {
        const std::uint64_t size = run.entries[i].size;
        const bool small = size <= batch_max_file_size && size < run.delta_threshold;
        (small && !run.plan.shares_slot(i) ? batched : run.one_by_one).push_back(i);
    }
}

void fetch_batch(DownloadRun& run, const std::vector<std::size_t>& batched, BatchQueue& queue,
                 BatchQueue& retries, unsigned connections) {
    struct Close {
        BatchQueue& queue;
        BatchQueue& retries;
        ~Close() {
            queue.close();
            retries.close();
        }
    } close_on_exit{queue, retries};
    BatchFetcher(run, batched, queue, retries, connections).run();
}

void retry_batch(DownloadRun& run, BatchQueue& retries) {
    RunAgent own(run);
    while (auto item = retries.take(true))
        if (!download_after_batch(run, own, item->index, item->origin))
            return;
}

}  // namespace core
