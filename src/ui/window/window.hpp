#pragma once

// The launcher's native window: GLFW, OpenGL 3 and the toolkit's back ends.
// Nothing else in the program includes GLFW or GL headers.
#include "ui/app.hpp"

namespace ui::window {

// The title a second launcher looks for to bring this one forward.
inline constexpr const char* window_title = "Quorvale";

// Opens the window, builds the application state and runs the event loop on
// this thread until the window closes. Returns the process exit status: 0 after
// a normal close, 1 when the window cannot be created (with an "Error: …" line)
// or an embedded picture cannot be decoded.
int run_window(AppStartup startup);

}  // namespace ui::window
