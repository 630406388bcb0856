#pragma once

// The window as the application state sees it, replaced by a recorder.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ui/window_handle.hpp"

namespace testsupport {

class FakeWindow : public ui::WindowHandle {
  public:
    void request_repaint() override {
        {
            std::lock_guard lock(m_mutex);
            ++m_repaints;
        }
        m_changed.notify_all();
    }
    void request_repaint_after(std::chrono::milliseconds delay) override { timed_repaints.push_back(delay); }
    void request_close() override { close_requested = true; }

    int repaints() const {
        std::lock_guard lock(m_mutex);
        return m_repaints;
    }
    // Every task asks for a repaint after posting, so this counts finished tasks.
    bool wait_for_repaints(int count, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_until(lock, deadline, [&] { return m_repaints >= count; });
    }

    std::vector<std::chrono::milliseconds> timed_repaints;
    bool close_requested = false;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_repaints = 0;
};

}  // namespace testsupport
