#pragma once

// The threads of the window's background tasks, owned so that none outlives the
// state that started it. A thread still running when the process ends is cut
// off wherever it is: Windows' ExitProcess (and Wine's) ends it in the middle of
// loading a DLL or allocating, holding a lock the rest of the exit then waits on
// for ever.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ui {

class TaskThreads {
  public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    // Waits for every task still running; tell them to stop first.
    ~TaskThreads();

    // Runs `work` on a thread of its own. Threads whose work has ended are
    // joined here, so a long session does not pile them up.
    void start(std::function<void()> work);
    // Threads started and not yet joined: the running ones and those that
    // ended since the last start.
    std::size_t unjoined() const { return m_threads.size(); }

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> done;
    };

    // Only the owning (window) thread starts and joins; the tasks touch nothing
    // here but their own `done` flag.
    std::vector<Task> m_threads;
};

}  // namespace ui
