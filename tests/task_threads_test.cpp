// The owner of the window's task threads: nothing it started outlives it, a
// start never waits for running work, and ended threads do not pile up.
#include "ui/task_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Holds tasks until the test lets them go, or for two seconds at most.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 2s, [&] { return m_open; });
    }
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

}  // namespace

// A detached thread would still be sleeping when the owner is gone: the
// counter would be short and the tasks would run on into the process's exit.
TEST(TaskThreads, DestructionWaitsForEveryRunningTask) {
    std::atomic<int> finished{0};
    {
        ui::TaskThreads threads;
        for (int i = 0; i < 3; ++i)
            threads.start([&finished, i] {
                std::this_thread::sleep_for(50ms * (i + 1));
                finished.fetch_add(1);
            });
    }
    EXPECT_EQ(finished.load(), 3);
}

// The window thread starts tasks: it must never wait there for one that runs.
TEST(TaskThreads, StartDoesNotWaitForRunningTasks) {
    Gate gate;
    std::atomic<int> finished{0};
    ui::TaskThreads threads;
    const auto before = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        threads.start([&] {
            gate.wait();
            finished.fetch_add(1);
        });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(threads.unjoined(), 3u);
    EXPECT_EQ(finished.load(), 0);
    gate.open();
}

// A session of many refreshes would otherwise keep one ended thread per task.
TEST(TaskThreads, EndedTasksAreJoinedAtTheNextStart) {
    ui::TaskThreads threads;
    std::atomic<int> finished{0};
    for (int i = 0; i < 20; ++i)
        threads.start([&finished] { finished.fetch_add(1); });
    ASSERT_TRUE(eventually([&] { return finished.load() == 20; }, 10s));
    // Each start reaps what has ended by then; soon only the newest is left.
    EXPECT_TRUE(eventually(
        [&] {
            threads.start([] {});
            return threads.unjoined() == 1;
        },
        10s))
        << threads.unjoined() << " threads not joined";
}
