#include "core/sync/batch_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

using core::BatchItem;
using core::BatchQueue;

namespace {

std::vector<std::size_t> taken(BatchQueue& queue) {
    std::vector<std::size_t> out;
    while (auto item = queue.take(false))
        out.push_back(item->index);
    return out;
}

}  // namespace

// Fetched answers come first, then the entries handed back unasked, in order.
TEST(BatchQueue, PushedItemsComeBeforeHandedBackEntries) {
    BatchQueue queue(1000);
    const std::vector<std::size_t> rest{10, 11, 12, 13};
    queue.push(BatchItem{1, 0, true, "abc"});
    queue.hand_back(rest, 2);
    queue.push(BatchItem{2, 0, true, "de"});
    EXPECT_EQ(taken(queue), (std::vector<std::size_t>{1, 2, 12, 13}));
    EXPECT_FALSE(queue.take(false));
}

TEST(BatchQueue, HeldBytesBoundWhatMayBeFetched) {
    BatchQueue queue(100);
    struct Case {
        std::uint64_t held, in_flight, more;
        bool room;
    };
    const Case cases[] = {
        {0, 0, 1000, true},  // one file always fits when nothing is held
        {0, 40, 60, true},   {0, 40, 61, false}, {50, 0, 50, true},
        {50, 10, 41, false}, {0, 100, 1, false}, {0, 150, 0, false},
    };
    for (const Case& c : cases) {
        BatchQueue q(100);
        if (c.held > 0)
            q.push(BatchItem{0, 0, true, std::string(c.held, 'x')});
        EXPECT_EQ(q.has_room(c.in_flight, c.more), c.room) << c.held << " " << c.in_flight << " " << c.more;
    }
    // Taking an answer frees its bytes.
    queue.push(BatchItem{0, 0, true, std::string(100, 'x')});
    EXPECT_FALSE(queue.has_room(0, 1));
    ASSERT_TRUE(queue.take(false));
    EXPECT_TRUE(queue.has_room(0, 100));
}

// A waiting worker wakes for an item, and for the end of the batch.
TEST(BatchQueue, WaitingTakersWakeForAnItemAndForTheEnd) {
    BatchQueue queue(100);
    std::optional<BatchItem> first, second;
    std::thread taker([&] {
        first = queue.take(true);
        second = queue.take(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(BatchItem{7, 0, false, {}});
    queue.close();
    taker.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 7u);
    EXPECT_FALSE(second);
}
