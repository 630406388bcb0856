#pragma once

// Input for the window's event loop: GLFW's callbacks note that something
// happened and hand it to the toolkit's back end. Window code only.
#include <optional>
#include <utility>
#include <vector>

struct GLFWwindow;

namespace ui::window {

// Input seen by the callbacks, which GLFW runs on the UI thread inside
// glfwPollEvents/glfwWaitEvents; reached through the window's user pointer.
class InputState {
  public:
    void mark() { m_seen = true; }
    bool take() {
        bool seen = m_seen;
        m_seen = false;
        return seen;
    }

    // The toolkit reads keys as "down" flags once per frame, so a press and its
    // release between two frames (a quick tap while a frame is slow) would be
    // lost: releases of keys pressed since the last frame wait for the next one.
    void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
    // After a frame: hands over the releases that waited for it. True if there were any.
    bool release_deferred_keys(GLFWwindow* window);

    // The window's monitor reports another content scale (GLFW does so on
    // Windows and Wayland); the loop applies the last one before its next frame.
    void on_content_scale(float scale) {
        m_scale_change = scale;
        m_seen = true;
    }
    std::optional<float> take_scale_change() { return std::exchange(m_scale_change, std::nullopt); }

  private:
    struct Release {
        int key, scancode, mods;
    };
    bool m_seen = false;
    std::vector<int> m_pressed;  // since the last frame
    std::vector<Release> m_deferred;
    std::optional<float> m_scale_change;
};

// Installs the callbacks; `input` is reached through the window's user pointer
// and must outlive the window's event handling.
void install_input_callbacks(GLFWwindow* window, InputState& input);

}  // namespace ui::window
