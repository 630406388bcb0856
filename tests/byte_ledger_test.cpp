// The byte figures of a download phase as sequences of the events the
// downloads report: the totals each leaves, and that the bar moves back only
// where bytes turned out not to be the file.
#include "core/sync/byte_ledger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

using core::ByteLedger;
using core::DeltaCount;
using core::FileCredit;
using core::SyncProgress;

namespace {

enum class Event {
    Partial,      // a partial of `bytes` on disk taken up by a whole download
    Chunk,        // `bytes` more of a whole download arrive
    Restart,      // the server sends the whole file again from its start
    CheckFails,   // the size or digest check of the whole download fails
    BatchBody,    // `bytes` of a batch answer arrive
    BatchRefund,  // `bytes` of a batch answer were not kept as the file
    Index,        // a chunk index of `bytes` arrives
    PlanRanges,   // the delta plans `bytes` of ranges
    Range,        // `bytes` of ranges, or of a whole answer to a range, arrive
    WholeAnswer,  // the whole answer to a range was put in place
    FallBack,     // the delta gives up; a whole download follows
};

struct Step {
    Event event;
    std::uint64_t bytes = 0;
};

// Plays one file's events against a ledger the way the downloads report them.
struct Player {
    explicit Player(std::uint64_t size) : size(size) { ledger.plan(size); }

    void play(const Step& s) {
        switch (s.event) {
            case Event::Partial:
                position = s.bytes;
                credit.reach(position);
                break;
            case Event::Chunk:
                ledger.received(s.bytes);
                position += s.bytes;
                credit.reach(position);
                break;
            case Event::Restart:
                position = 0;
                break;
            case Event::CheckFails:
                credit.take_back();
                position = 0;
                break;
            case Event::BatchBody:
                ledger.received(s.bytes);
                ledger.credit(s.bytes);
                break;
            case Event::BatchRefund:
                ledger.refund(s.bytes);
                break;
            case Event::Index:
                ledger.received(s.bytes);
                ledger.credit_unplanned(s.bytes);
                break;
            default:
                play_delta(s);
        }
    }

    void play_delta(const Step& s) {
        if (!delta)
            delta.emplace(ledger, size);
        if (s.event == Event::PlanRanges)
            delta->plan_ranges(s.bytes);
        else if (s.event == Event::Range)
            delta->arrived(s.bytes);
        else if (s.event == Event::WholeAnswer)
            delta->whole_answer();
        else if (s.event == Event::FallBack)
            delta->fall_back();
    }

    std::uint64_t size;
    SyncProgress progress;
    ByteLedger ledger{progress};
    FileCredit credit{ledger};
    std::optional<DeltaCount> delta;
    std::uint64_t position = 0;
};

bool may_refund(Event e) {
    return e == Event::CheckFails || e == Event::BatchRefund;
}
bool may_replan(Event e) {
    return e == Event::Index || e == Event::PlanRanges || e == Event::WholeAnswer || e == Event::FallBack;
}

}  // namespace

TEST(ByteLedger, EventSequencesLeaveTheirTotals) {
    using enum Event;
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<Step> steps;
        std::uint64_t planned, credited, received;
    };
    const Case cases[] = {
        // The partial's bytes count without coming over the network.
        {"a resumed partial", 1000, {{Partial, 400}, {Chunk, 600}}, 1000, 1000, 600},
        {"a broken transfer continued from its partial",
         1000,
         {{Chunk, 300}, {Partial, 300}, {Chunk, 700}},
         1000,
         1000,
         1000},
        // A 200 to a range request: the bytes before the old position count once.
        {"a server that resends from the start",
         1000,
         {{Chunk, 300}, {Restart}, {Chunk, 300}, {Chunk, 700}},
         1000,
         1000,
         1300},
        {"a digest mismatch, then a good attempt",
         1000,
         {{Chunk, 1000}, {CheckFails}, {Chunk, 1000}},
         1000,
         1000,
         2000},
        {"a digest mismatch on the last attempt",
         1000,
         {{Chunk, 600}, {Chunk, 400}, {CheckFails}},
         1000,
         0,
         1000},
        {"a batch answer that is not the file, retried alone",
         100,
         {{BatchBody, 100}, {BatchRefund, 100}, {Chunk, 100}},
         100,
         100,
         200},
        {"a batch answer broken off, continued from its partial",
         100,
         {{BatchBody, 60}, {BatchRefund, 60}, {Partial, 60}, {Chunk, 40}},
         100,
         100,
         100},
        {"a delta that fetches its plan",
         1000,
         {{Index, 50}, {PlanRanges, 300}, {Range, 300}},
         350,
         350,
         350},
        // The ranges that arrived stay counted; the whole file is planned again on top.
        {"a delta that falls back to a whole download",
         1000,
         {{Index, 50}, {PlanRanges, 300}, {Range, 100}, {FallBack}, {Chunk, 1000}},
         1150,
         1150,
         1150},
        {"a delta whose index is refused", 1000, {{Index, 20}, {Chunk, 1000}}, 1020, 1020, 1020},
        {"a delta whose assembled file fails, then a digest mismatch",
         1000,
         {{Index, 50},
          {PlanRanges, 300},
          {Range, 300},
          {FallBack},
          {Chunk, 1000},
          {CheckFails},
          {Chunk, 1000}},
         1350,
         1350,
         2350},
        // The fetched size differs from the plan: the plan becomes what arrived.
        {"a range answered with the whole file",
         1000,
         {{Index, 50}, {PlanRanges, 300}, {Range, 100}, {Range, 1000}, {WholeAnswer}},
         1150,
         1150,
         1150},
        // A partial of 600 bytes kept: the delta plans less than the whole answer brings.
        {"a delta after a kept partial answered whole",
         1000,
         {{PlanRanges, 200}, {Range, 1000}, {WholeAnswer}},
         1000,
         1000,
         1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player p(c.size);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const std::uint64_t credited = p.ledger.credited();
            const std::uint64_t planned = p.ledger.planned();
            p.play(c.steps[i]);
            if (!may_refund(c.steps[i].event)) {
                EXPECT_GE(p.ledger.credited(), credited) << "the bar moved back";
            }
            if (!may_replan(c.steps[i].event)) {
                EXPECT_EQ(p.ledger.planned(), planned) << "the bar's end moved";
            }
        }
        EXPECT_EQ(p.ledger.planned(), c.planned);
        EXPECT_EQ(p.ledger.credited(), c.credited);
        EXPECT_EQ(p.ledger.received_total(), c.received);
        EXPECT_EQ(p.progress.bytes_to_download.load(), c.planned);
        EXPECT_EQ(p.progress.bytes_downloaded.load(), c.credited);
    }
}

TEST(ByteLedger, RateIsReceivedBytesOverTimeWithAFloorOnTheTime) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint64_t received;
        std::chrono::steady_clock::duration elapsed;
        std::uint64_t rate;
    };
    const Case cases[] = {
        {"two seconds", 1000, 2s, 500},
        {"no time yet: 50 ms at least", 100, 0s, 2000},
        {"nothing received", 0, 1s, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncProgress progress;
        ByteLedger ledger(progress);
        ledger.received(c.received);
        ledger.credit(4096);  // a resumed partial is no network work
        ledger.publish_rate(c.elapsed);
        EXPECT_EQ(progress.bytes_per_second.load(), c.rate);
    }
}

// Workers, the batch and a delta's connections report at once; the totals are
// exact and, under ThreadSanitizer, free of races.
TEST(ByteLedger, ConcurrentReportsAddUp) {
    constexpr int files = 4, chunks = 2000, connections = 3;
    constexpr std::uint64_t chunk = 512, delta_size = 1 << 20, ranges = 300'000;
    SyncProgress progress;
    ByteLedger ledger(progress);
    ledger.plan(files * chunks * chunk + delta_size);
    DeltaCount delta(ledger, delta_size);
    delta.plan_ranges(ranges);
    std::vector<std::thread> threads;
    for (int f = 0; f < files; ++f)
        threads.emplace_back([&] {
            FileCredit credit(ledger);
            for (int k = 1; k <= chunks; ++k) {
                ledger.received(chunk);
                credit.reach(k * chunk);
            }
        });
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&] {
            for (std::uint64_t k = 0; k < ranges / connections / 100; ++k)
                delta.arrived(100);
        });
    threads.emplace_back([&] {
        for (int k = 0; k < 1000; ++k) {
            ledger.received(7);
            ledger.credit(7);
            ledger.refund(7);
        }
    });
    for (auto& t : threads)
        t.join();
    const std::uint64_t whole = files * chunks * chunk;
    EXPECT_EQ(delta.fetched(), ranges);
    EXPECT_EQ(ledger.credited(), whole + ranges);
    EXPECT_EQ(ledger.planned(), whole + ranges);
    EXPECT_EQ(ledger.received_total(), whole + ranges + 7000);
}
