#pragma once

// The byte figures of one download phase, kept in one place: the bar's two
// totals in SyncProgress and the bytes off the network behind the rate. Bytes
// count once however often they arrive, and the bar moves back only when bytes
// it counted turn out not to be the file (a refund). Every operation is one
// relaxed atomic step, cheap enough for each chunk of every transfer; workers,
// the batch and the delta's connections share one ledger without a lock.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/sync/sync_progress.hpp"

namespace core {

class ByteLedger {
  public:
    explicit ByteLedger(SyncProgress& progress) : m_progress(progress) {}
    ByteLedger(const ByteLedger&) = delete;
    ByteLedger& operator=(const ByteLedger&) = delete;

    // The bar's end at the start of the download phase: the selected files' whole sizes.
    void plan(std::uint64_t bytes) { m_progress.bytes_to_download.store(bytes); }
    // A file's share of the bar's end changes from `was` to `now` (the delta path).
    // Unsigned wrap-around makes this exact for a smaller `now` as well.
    void replan(std::uint64_t was, std::uint64_t now) { m_progress.bytes_to_download.fetch_add(now - was); }

    // Bytes off the network, counted or not: the rate shows the transfer's work,
    // refreshed as they arrive, so one large file or a delta shows its own pace.
    void received(std::uint64_t bytes);
    void credit(std::uint64_t bytes) {
        m_progress.bytes_downloaded.fetch_add(bytes, std::memory_order_relaxed);
    }
    void refund(std::uint64_t bytes) {
        m_progress.bytes_downloaded.fetch_sub(bytes, std::memory_order_relaxed);
    }
    // Bytes that belong to no file's plan (a chunk index): counted at both ends of
    // the bar, the end first so the bar never passes it.
    void credit_unplanned(std::uint64_t bytes) {
        m_progress.bytes_to_download.fetch_add(bytes);
        m_progress.bytes_downloaded.fetch_add(bytes);
    }

    // Received bytes over the time the phase has run, at least 50 ms so the first
    // file of a fast run shows no absurd rate.
    void publish_rate(std::chrono::steady_clock::duration elapsed);

    std::uint64_t planned() const { return m_progress.bytes_to_download.load(); }
    std::uint64_t credited() const { return m_progress.bytes_downloaded.load(); }
    std::uint64_t received_total() const { return m_received.load(); }

  private:
    SyncProgress& m_progress;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> m_received{0};
};

// One file's credit across its attempts, owned by the one thread that
// downloads the file: a position reached counts once, so an attempt that
// continues a partial, or a server that sends the file again from its start,
// adds only what lies beyond the furthest position so far.
class FileCredit {
  public:
    explicit FileCredit(ByteLedger& ledger) : m_ledger(ledger) {}

    void reach(std::uint64_t position) {
        if (position > m_credited) {
            m_ledger.credit(position - m_credited);
            m_credited = position;
        }
    }
    // A failed size or digest check: none of the bytes were the file.
    void take_back() {
        m_ledger.refund(m_credited);
        m_credited = 0;
    }
    std::uint64_t credited() const { return m_credited; }

  private:
    ByteLedger& m_ledger;
    std::uint64_t m_credited = 0;
};

// A file the delta path fetches. The run planned its whole size; the delta
// plans only the ranges it lacks. However it ends, the bar's end matches what
// it counted: a range answered with the whole file counts what arrived instead
// of the ranges, and a fallback plans the whole file again on top of the ranges
// that arrived, which were fetched and stay counted.
class DeltaCount {
  public:
    DeltaCount(ByteLedger& ledger, std::uint64_t size) : m_ledger(ledger), m_size(size), m_planned(size) {}

    void plan_ranges(std::uint64_t bytes) {
        m_ledger.replan(m_planned, bytes);
        m_planned = bytes;
    }
    // Range or whole-answer bytes, from any of the delta's connections.
    void arrived(std::uint64_t bytes) {
        m_fetched.fetch_add(bytes, std::memory_order_relaxed);
        m_ledger.credit(bytes);
        m_ledger.received(bytes);
    }
    // After the connections have ended.
    void whole_answer() { m_ledger.replan(m_planned, fetched()); }
    void fall_back() { m_ledger.replan(m_planned, m_size + fetched()); }
    std::uint64_t fetched() const { return m_fetched.load(); }

  private:
    ByteLedger& m_ledger;
    std::uint64_t m_size;
    std::uint64_t m_planned;
    std::atomic<std::uint64_t> m_fetched{0};
};

}  // namespace core
