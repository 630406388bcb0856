/*
 * Every callback installed on a GLFW window reaches one InputState through the window's user
 * pointer. Each event marks input as seen, and most are handed to the toolkit's GLFW back end.
 * Keys go through on_key, which holds back the release of a key pressed since the last frame.
 * Those releases are handed over only when release_deferred_keys runs after the frame is drawn.
 */
#include "ui/window/input.hpp"

#include <algorithm>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>

namespace ui::window {

void InputState::on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    mark();
    // A release whose key is in m_pressed is queued and not forwarded. For example, if A is
    // pressed and released between two frames, the press reaches the toolkit now and the release
    // only after the next frame.
    if (action == GLFW_RELEASE && std::find(m_pressed.begin(), m_pressed.end(), key) != m_pressed.end()) {
        m_deferred.push_back({key, scancode, mods});
        return;
    }
    if (action == GLFW_PRESS)
        m_pressed.push_back(key);
    ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}

bool InputState::release_deferred_keys(GLFWwindow* window) {
    // Clearing the pressed list and swapping the queue out empties both, so the frame that follows
    // starts a fresh record. The true result makes the loop draw further frames, so the toolkit
    // sees the release.
    m_pressed.clear();
    auto deferred = std::exchange(m_deferred, {});
    for (const auto& r : deferred)
        ImGui_ImplGlfw_KeyCallback(window, r.key, r.scancode, GLFW_RELEASE, r.mods);
    return !deferred.empty();
}

namespace {

InputState& input_of(GLFWwindow* window) {
    return *static_cast<InputState*>(glfwGetWindowUserPointer(window));
}

}  // namespace

// Our callbacks note the input and hand it to the toolkit's back end, which is
// initialised without installing its own.
void install_input_callbacks(GLFWwindow* w, InputState& input) {
    glfwSetWindowUserPointer(w, &input);
    // Cursor movement only marks input; this callback hands nothing to the back end.
    glfwSetCursorPosCallback(w, [](GLFWwindow* window, double, double) { input_of(window).mark(); });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* window, int button, int action, int mods) {
        input_of(window).mark();
        ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
    });
    glfwSetScrollCallback(w, [](GLFWwindow* window, double x, double y) {
        input_of(window).mark();
        ImGui_ImplGlfw_ScrollCallback(window, x, y);
    });
    glfwSetKeyCallback(w, [](GLFWwindow* window, int key, int scancode, int action, int mods) {
        input_of(window).on_key(window, key, scancode, action, mods);
    });
    glfwSetCharCallback(w, [](GLFWwindow* window, unsigned int c) {
        input_of(window).mark();
        ImGui_ImplGlfw_CharCallback(window, c);
    });
    glfwSetWindowFocusCallback(w, [](GLFWwindow* window, int focused) {
        input_of(window).mark();
        ImGui_ImplGlfw_WindowFocusCallback(window, focused);
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* window, int entered) {
        input_of(window).mark();
        ImGui_ImplGlfw_CursorEnterCallback(window, entered);
    });
    glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
    glfwSetWindowSizeCallback(w, [](GLFWwindow* window, int, int) { input_of(window).mark(); });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow* window, int, int) { input_of(window).mark(); });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow* window) { input_of(window).mark(); });
    // Only the horizontal content scale is passed on; the vertical one is ignored.
    glfwSetWindowContentScaleCallback(
        w, [](GLFWwindow* window, float x, float) { input_of(window).on_content_scale(x); });
}

}  // namespace ui::window
