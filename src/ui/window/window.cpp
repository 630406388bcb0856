#include "ui/window/window.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "ui/assets/decode.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/layout/window_layout.hpp"
#include "ui/layout/geometry.hpp"
#include "ui/theme/theme.hpp"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F  // OpenGL 1.2; Windows' gl.h stops at 1.1
#endif

namespace ui::window {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* window_title = "Quorvale";
constexpr const char* application_id = "keldmark-launcher";
// Frames drawn after input so hover states, popups and combos settle.
constexpr int frames_after_input = 3;

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error = description ? description : "GLFW error " + std::to_string(code);
}

// What tasks and the application state ask of the window. Task threads may
// outlive the window: after shutdown() their wake-ups are dropped instead of
// reaching a terminated GLFW.
class GlfwWindowHandle final : public WindowHandle {
  public:
    explicit GlfwWindowHandle(GLFWwindow* window) : m_window(window) {}

    void request_repaint() override {
        std::lock_guard lock(m_mutex);
        if (!m_alive)
            return;
        m_wake = true;
        glfwPostEmptyEvent();
    }
    void request_repaint_after(std::chrono::milliseconds delay) override {
        auto at = Clock::now() + delay;
        if (!m_deadline || at < *m_deadline)
            m_deadline = at;
    }
    void request_close() override { glfwSetWindowShouldClose(m_window, GLFW_TRUE); }

    bool take_wake() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_wake, false);
    }
    std::optional<Clock::time_point>& deadline() { return m_deadline; }
    void shutdown() {
        std::lock_guard lock(m_mutex);
        m_alive = false;
    }

  private:
    GLFWwindow* m_window;
    std::mutex m_mutex;
    bool m_alive = true;
    bool m_wake = false;
    std::optional<Clock::time_point> m_deadline;  // UI thread only
};

// Input seen since the last check; the loop draws a few frames after it.
std::atomic<bool> g_input_seen{false};
void mark_input() {
    g_input_seen = true;
}

// The toolkit reads keys as "down" flags once per frame, so a press and its
// release between two frames (a quick tap while a frame is slow) would be lost:
// releases of keys pressed since the last frame wait for the next one.
struct KeyTaps {
    std::vector<int> pressed_since_frame;
    struct Release {
        int key, scancode, mods;
    };
    std::vector<Release> deferred;
};
KeyTaps g_key_taps;  // UI thread only: GLFW calls back from glfwPollEvents/glfwWaitEvents

void on_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    mark_input();
    auto& pressed = g_key_taps.pressed_since_frame;
    if (action == GLFW_RELEASE && std::find(pressed.begin(), pressed.end(), key) != pressed.end()) {
        g_key_taps.deferred.push_back({key, scancode, mods});
        return;
    }
    if (action == GLFW_PRESS)
        pressed.push_back(key);
    ImGui_ImplGlfw_KeyCallback(window, key, scancode, action, mods);
}

// After a frame: hands over the releases that waited for it. True if there were any.
bool release_deferred_keys(GLFWwindow* window) {
    g_key_taps.pressed_since_frame.clear();
    auto deferred = std::exchange(g_key_taps.deferred, {});
    for (const auto& r : deferred)
        ImGui_ImplGlfw_KeyCallback(window, r.key, r.scancode, GLFW_RELEASE, r.mods);
    return !deferred.empty();
}

// Our callbacks note the input and hand it to the toolkit's back end, which is
// initialised without installing its own.
void install_input_callbacks(GLFWwindow* w) {
    glfwSetCursorPosCallback(w, [](GLFWwindow*, double, double) { mark_input(); });
    glfwSetMouseButtonCallback(w, [](GLFWwindow* window, int button, int action, int mods) {
        mark_input();
        ImGui_ImplGlfw_MouseButtonCallback(window, button, action, mods);
    });
    glfwSetScrollCallback(w, [](GLFWwindow* window, double x, double y) {
        mark_input();
        ImGui_ImplGlfw_ScrollCallback(window, x, y);
    });
    glfwSetKeyCallback(w, on_key);
    glfwSetCharCallback(w, [](GLFWwindow* window, unsigned int c) {
        mark_input();
        ImGui_ImplGlfw_CharCallback(window, c);
    });
    glfwSetWindowFocusCallback(w, [](GLFWwindow* window, int focused) {
        mark_input();
        ImGui_ImplGlfw_WindowFocusCallback(window, focused);
    });
    glfwSetCursorEnterCallback(w, [](GLFWwindow* window, int entered) {
        mark_input();
        ImGui_ImplGlfw_CursorEnterCallback(window, entered);
    });
    glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
    glfwSetWindowSizeCallback(w, [](GLFWwindow*, int, int) { mark_input(); });
    glfwSetFramebufferSizeCallback(w, [](GLFWwindow*, int, int) { mark_input(); });
    glfwSetWindowRefreshCallback(w, [](GLFWwindow*) { mark_input(); });
}

using Decoding = std::vector<std::future<tl::expected<assets::DecodedImage, std::string>>>;

// Decoding needs no window: it runs on worker threads while the window and the
// fonts are being made.
Decoding start_decoding() {
    Decoding decoding;
    for (const auto& asset : image_assets)
        decoding.push_back(std::async(std::launch::async, [asset] {
            return assets::decode_image(asset.name, assets::find_file(asset.file));
        }));
    return decoding;
}

// Turns the decoded pictures into textures, in the order of the asset table.
std::optional<std::string> load_images(Decoding& decoding, Images& images, std::vector<GLuint>& textures) {
    for (std::size_t i = 0; i < image_assets.size(); ++i) {
        const auto& asset = image_assets[i];
        auto decoded = decoding[i].get();
        if (!decoded)
            return decoded.error();
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, decoded->width, decoded->height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     decoded->rgba.data());
        textures.push_back(id);
        images[asset.id] = {static_cast<std::uintptr_t>(id), decoded->width, decoded->height};
    }
    return std::nullopt;
}

float monitor_scale() {
    float x = 1, y = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return std::clamp(x, 0.5f, 4.0f);
}

void centre_on_monitor(GLFWwindow* window, int width, int height) {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor)
        return;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode || mode->width <= 0 || mode->height <= 0)
        return;
    int x = 0, y = 0;
    glfwGetMonitorPos(monitor, &x, &y);
    glfwSetWindowPos(window, x + std::max(0, (mode->width - width) / 2),
                     y + std::max(0, (mode->height - height) / 2));
}

// What changed on screen since the last frame: item rectangles and the texts
// the player reads. At debug level only; tests that drive the window read it.
struct LoggedFrame {
    std::map<std::string, layout::Rect, std::less<>> items;
    std::map<std::string, std::string, std::less<>> texts;
};

void log_changes(const theme::ItemLog& now, LoggedFrame& logged) {
    if (!spdlog::should_log(spdlog::level::debug))
        return;
    for (const auto& [name, r] : now.items()) {
        auto it = logged.items.find(name);
        if (it != logged.items.end() && it->second == r)
            continue;
        spdlog::debug("item {} {:.0f} {:.0f} {:.0f} {:.0f}", name, r.x, r.y, r.w, r.h);
        logged.items.insert_or_assign(name, r);
    }
    for (const auto& [name, r] : logged.items)
        if (!now.items().count(name))
            spdlog::debug("item {} gone", name);
    std::erase_if(logged.items, [&](const auto& entry) { return !now.items().count(entry.first); });
    for (const auto& [name, text] : now.texts()) {
        auto it = logged.texts.find(name);
        if (it != logged.texts.end() && it->second == text)
            continue;
        spdlog::debug("text {} {}", name, text);
        logged.texts.insert_or_assign(name, text);
    }
    for (const auto& [name, text] : logged.texts)
        if (!now.texts().count(name))
            spdlog::debug("text {} gone", name);
    std::erase_if(logged.texts, [&](const auto& entry) { return !now.texts().count(entry.first); });
}

}  // namespace

int run_window(AppStartup startup) {
    auto started = Clock::now();
    auto elapsed_ms = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit()) {
        std::cerr << "Error: cannot open the launcher window: " << g_glfw_error << "\n";
        spdlog::error("cannot open the launcher window: {}", g_glfw_error);
        return 1;
    }
    Decoding decoding = start_decoding();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, application_id);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, application_id);

    float scale = monitor_scale();

    // The font atlas is baked on a worker thread while the window and its GL
    // context are created; nothing else touches the toolkit until it is done.
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing about the window is remembered between runs
    io.LogFilename = nullptr;
    // A blinking caret would need frames while idle.
    io.ConfigInputTextCursorBlink = false;
    auto fonts = std::async(std::launch::async, [&io, scale] {
        auto step = Clock::now();
        auto baked = theme::Fonts::install(io, scale);
        spdlog::debug("fonts baked in {} ms, atlas {}x{}",
                      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - step).count(),
                      io.Fonts->TexWidth, io.Fonts->TexHeight);
        return baked;
    });

    int width = static_cast<int>(layout::initial_window_size.x * scale);
    int height = static_cast<int>(layout::initial_window_size.y * scale);
    GLFWwindow* window = glfwCreateWindow(width, height, window_title, nullptr, nullptr);
    if (!window) {
        std::cerr << "Error: cannot open the launcher window: " << g_glfw_error << "\n";
        spdlog::error("cannot open the launcher window: {}", g_glfw_error);
        fonts.wait();
        ImGui::DestroyContext();
        glfwTerminate();
        return 1;
    }
    glfwSetWindowSizeLimits(window, static_cast<int>(layout::minimum_window_size.x * scale),
                            static_cast<int>(layout::minimum_window_size.y * scale), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    centre_on_monitor(window, width, height);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    spdlog::debug("window and GL context created after {} ms (scale {})", elapsed_ms(started), scale);

    theme::ItemLog items;
    theme::Theme theme;
    theme.scale = scale;
    theme.items = &items;
    theme.fonts = fonts.get();
    theme::install_style(scale);
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    install_input_callbacks(window);
    ImGui_ImplOpenGL3_Init("#version 150");

    Images images;
    std::vector<GLuint> textures;
    auto step = Clock::now();
    auto image_error = load_images(decoding, images, textures);
    spdlog::debug("pictures decoded and uploaded in {} ms", elapsed_ms(step));
    if (auto error = image_error) {
        std::cerr << *error << "\n";
        spdlog::error("{}", *error);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
        glfwDestroyWindow(window);
        glfwTerminate();
        return 1;
    }

    auto handle = std::make_shared<GlfwWindowHandle>(window);
    {
        LauncherApp app(std::move(startup), handle);
        app.images = images;
        glfwShowWindow(window);

        LoggedFrame logged;
        std::uint64_t frame = 0;
        int extra_frames = frames_after_input;
        while (!glfwWindowShouldClose(window)) {
            auto& deadline = handle->deadline();
            if (extra_frames > 0) {
                glfwPollEvents();
            } else if (deadline) {
                double wait = std::chrono::duration<double>(*deadline - Clock::now()).count();
                if (wait > 0)
                    glfwWaitEventsTimeout(wait);
                else
                    glfwPollEvents();
            } else {
                glfwWaitEvents();
            }
            bool draw = false;
            const char* reason = "input";
            if (g_input_seen.exchange(false))
                extra_frames = std::max(extra_frames, frames_after_input);
            if (handle->take_wake()) {
                draw = true;
                reason = "task";
            }
            if (deadline && Clock::now() >= *deadline) {
                deadline.reset();
                draw = true;
                reason = "timer";
            }
            if (extra_frames > 0) {
                --extra_frames;
                draw = true;
                reason = "input";
            }
            if (!draw || glfwWindowShouldClose(window))
                continue;

            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ImGui::NewFrame();
            bool popup_open_before = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
            app.update();
            layout::draw_window(app, theme);
            ImGui::Render();
            // A popup that opened or closed this frame needs its sizing frame.
            if (popup_open_before != ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId))
                extra_frames = std::max(extra_frames, 2);

            int fb_width = 0, fb_height = 0;
            glfwGetFramebufferSize(window, &fb_width, &fb_height);
            glViewport(0, 0, fb_width, fb_height);
            auto bg = theme::straight(theme::palette::bg_panel);
            glClearColor(bg.r, bg.g, bg.b, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
            if (release_deferred_keys(window))
                extra_frames = std::max(extra_frames, frames_after_input);
            ++frame;
            spdlog::debug(
                "frame {} ({}) at {} ms", frame, reason,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
            log_changes(items, logged);
        }
        // Tasks keep running on their own threads; nothing waits for them.
        handle->shutdown();
    }
    glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return 0;
}

}  // namespace ui::window
