#include "ui/task_threads.hpp"

#include <algorithm>

namespace ui {

TaskThreads::~TaskThreads() {
    for (auto& task : m_threads)
        task.thread.join();
}

void TaskThreads::start(std::function<void()> work) {
    // A thread whose flag is set is past its work: the join returns at once.
    std::erase_if(m_threads, [](Task& task) {
        if (!task.done->load(std::memory_order_acquire))
            return false;
        task.thread.join();
        return true;
    });
    m_threads.reserve(m_threads.size() + 1);  // so that the push cannot throw with a thread running
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        work();
        done->store(true, std::memory_order_release);
    });
    m_threads.push_back({std::move(thread), std::move(done)});
}

}  // namespace ui
