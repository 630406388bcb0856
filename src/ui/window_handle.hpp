#pragma once

#include <chrono>

namespace ui {

// What the application state asks of its window. The real window implements it
// on top of the toolkit; tests replace it.
class WindowHandle {
  public:
    virtual ~WindowHandle() = default;
    // Wake the window for a new frame. Called from task threads.
    virtual void request_repaint() = 0;
    // Produce the next frame after `delay` even without input (UI thread only).
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Close the window, which ends the program (UI thread only).
    virtual void request_close() = 0;
};

}  // namespace ui
