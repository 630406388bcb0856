/*
 * Checks the channel between threads: create hands out a sender and a receiver, copies of the
 * sender feed the same queue, drain empties it in arrival order, wait_until blocks until something
 * is pending or the deadline passes, and send reports false once the receiver is gone.
 */
#include "ui/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Channel = ui::Channel<int>;

TEST(Channel, DrainsEverythingPendingInArrivalOrder) {
    auto [sender, receiver] = Channel::create();
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    auto copy = sender;
    EXPECT_TRUE(copy.send(3));
    auto drained = receiver.drain();
    EXPECT_EQ(std::vector<int>(drained.begin(), drained.end()), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(receiver.drain().empty());
    EXPECT_FALSE(receiver.try_receive());
}

TEST(Channel, ManySendersOnOtherThreadsLoseNothing) {
    auto [sender, receiver] = Channel::create();
    constexpr int threads = 8, per_thread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([s = sender, t] {
            for (int i = 0; i < per_thread; ++i)
                s.send(t * per_thread + i);
        });
    std::vector<int> seen;
    // The deadline bounds the loop, so a lost value fails the size assertion below instead of
    // hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.size() < threads * per_thread && receiver.wait_until(deadline))
        for (int v : receiver.drain())
            seen.push_back(v);
    for (auto& t : pool)
        t.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
    // Each sender's values keep their order.
    std::vector<int> last(threads, -1);
    for (int v : seen) {
        // Thread t sends t*500 through t*500+499, so v / per_thread finds the sender; 1503 belongs
        // to thread 3.
        EXPECT_GT(v, last[v / per_thread]);
        last[v / per_thread] = v;
    }
}

TEST(Channel, WaitTimesOutWhenNothingArrives) {
    auto [sender, receiver] = Channel::create();
    EXPECT_FALSE(receiver.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    sender.send(5);
    // A deadline that has already passed still reports true, because a value is already pending.
    EXPECT_TRUE(receiver.wait_until(std::chrono::steady_clock::now()));
    EXPECT_EQ(receiver.try_receive(), 5);
}

TEST(Channel, SendAfterReceiverIsGoneIsDropped) {
    auto pair = std::make_unique<std::pair<Channel::Sender, Channel::Receiver>>(Channel::create());
    Channel::Sender sender = pair->first;
    // Destroys the receiver while the copied sender lives on.
    pair.reset();
    EXPECT_FALSE(sender.send(1));
}
