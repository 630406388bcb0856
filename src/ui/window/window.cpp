#include "ui/window/window.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/platform/platform.hpp"
#include "ui/assets/decode.hpp"
#include "ui/assets/embedded.hpp"
#include "ui/gl_context.hpp"
#include "ui/layout/geometry.hpp"
#include "ui/layout/window_layout.hpp"
#include "ui/theme/fallback_fonts.hpp"
#include "ui/theme/theme.hpp"
#include "ui/view_model.hpp"
#include "ui/window/font_atlas.hpp"
#include "ui/window/frame_log.hpp"
#include "ui/window/input.hpp"

// Windows' gl.h stops at OpenGL 1.1.
#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace ui::window {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* application_id = "keldmark-launcher";
// Frames drawn after input so hover states, popups and combos settle.
constexpr int frames_after_input = 3;

// GLFW's own words for its last failure.
std::string glfw_error_text() {
    const char* description = nullptr;
    int code = glfwGetError(&description);
    if (description)
        return description;
    return code ? "GLFW error " + std::to_string(code) : "unknown GLFW error";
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

// ---- owners: each acquires in its constructor and releases in its destructor,
// so every way out of run_window tears down the same way, in reverse order.

class GlfwLibrary {
  public:
    GlfwLibrary() : m_ready(glfwInit() == GLFW_TRUE) {}
    ~GlfwLibrary() {
        if (m_ready)
            glfwTerminate();
    }
    GlfwLibrary(const GlfwLibrary&) = delete;
    GlfwLibrary& operator=(const GlfwLibrary&) = delete;
    bool ready() const { return m_ready; }

  private:
    bool m_ready;
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

class ToolkitContext {
  public:
    ToolkitContext() : m_context(ImGui::CreateContext()) {}
    ~ToolkitContext() { ImGui::DestroyContext(m_context); }
    ToolkitContext(const ToolkitContext&) = delete;
    ToolkitContext& operator=(const ToolkitContext&) = delete;

  private:
    ImGuiContext* m_context;
};

class Backends {
  public:
    Backends() = default;
    ~Backends() {
        if (m_opengl)
            ImGui_ImplOpenGL3_Shutdown();
        if (m_glfw)
            ImGui_ImplGlfw_Shutdown();
    }
    Backends(const Backends&) = delete;
    Backends& operator=(const Backends&) = delete;
    // False when the OpenGL back end cannot load its functions from the context.
    bool start(GLFWwindow* window, const char* glsl_version) {
        m_glfw = ImGui_ImplGlfw_InitForOpenGL(window, false);
        m_opengl = ImGui_ImplOpenGL3_Init(glsl_version);
        return m_glfw && m_opengl;
    }

  private:
    bool m_glfw = false;
    bool m_opengl = false;
};

struct Textures {
    std::vector<GLuint> ids;
    Textures() = default;
    ~Textures() {
        if (!ids.empty())
            glDeleteTextures(static_cast<GLsizei>(ids.size()), ids.data());
    }
    Textures(const Textures&) = delete;
    Textures& operator=(const Textures&) = delete;
};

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
std::optional<std::string> load_images(Decoding& decoding, Images& images, Textures& textures) {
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
        textures.ids.push_back(id);
        images[asset.id] = {static_cast<std::uintptr_t>(id), decoded->width, decoded->height};
    }
    return std::nullopt;
}

float monitor_scale() {
    float x = 1, y = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x, &y);
    return layout::usable_content_scale(x);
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

long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Everything the window owns; members are destroyed in reverse order, so the
// textures and back ends go before the window, the toolkit and GLFW.
struct Session {
    GlfwLibrary glfw;
    InputState input;
    Decoding decoding;
    ToolkitContext toolkit;
    std::future<theme::Fonts> fonts;  // waited for before the toolkit goes
    // System fonts for the texts' characters; its bake ends before the toolkit goes.
    std::unique_ptr<theme::FallbackFonts> fallback;
    WindowPtr window;
    Backends backends;
    Textures textures;
    theme::ItemLog items;
    theme::Theme theme;
    Images images;
};

// The toolkit's context with the fonts baked on a worker thread while the
// window and its GL context are created; nothing else touches the toolkit
// until they are done.
void start_toolkit(Session& session, float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing about the window is remembered between runs
    io.LogFilename = nullptr;
    // A blinking caret would need frames while idle.
    io.ConfigInputTextCursorBlink = false;
    session.fonts = std::async(std::launch::async, [&io, scale] {
        auto step = Clock::now();
        auto baked = theme::Fonts::install(*io.Fonts, scale);
        spdlog::debug("fonts baked in {} ms, atlas {}x{}", elapsed_ms(step), io.Fonts->TexWidth,
                      io.Fonts->TexHeight);
        return baked;
    });
}

// Profiles exist from 3.2 on; asking for one below that fails every request.
void hint_context(const GlContextRequest& request) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, request.major);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, request.minor);
    glfwWindowHint(GLFW_OPENGL_PROFILE,
                   request.core_profile ? GLFW_OPENGL_CORE_PROFILE : GLFW_OPENGL_ANY_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, request.core_profile ? GLFW_TRUE : GLFW_FALSE);
}

// The window with the best context the driver gives; the first refusal's
// words are kept for the player when none is given.
WindowPtr create_window(float scale, std::optional<GlContextRequest>& chosen, std::string& refusal) {
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, application_id);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, application_id);
    int width = static_cast<int>(layout::initial_window_size.x * scale);
    int height = static_cast<int>(layout::initial_window_size.y * scale);
    WindowPtr window;
    chosen = choose_gl_context([&](const GlContextRequest& request) {
        hint_context(request);
        window.reset(glfwCreateWindow(width, height, window_title, nullptr, nullptr));
        if (!window) {
            std::string text = glfw_error_text();
            spdlog::debug("OpenGL {} refused: {}", gl_context_name(request), text);
            if (refusal.empty())
                refusal = std::move(text);
        }
        return window != nullptr;
    });
    if (!window)
        return window;
    glfwSetWindowSizeLimits(window.get(), static_cast<int>(layout::minimum_window_size.x * scale),
                            static_cast<int>(layout::minimum_window_size.y * scale), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    centre_on_monitor(window.get(), width, height);
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);
    return window;
}

// Why the window could not open: GLFW's words, or a picture's decoding error.
struct OpenFailure {
    std::string text;
    bool no_window = true;
    bool no_context = false;  // the driver offered no usable OpenGL
};

// Opens everything the first frame needs.
std::optional<OpenFailure> open(Session& session, Clock::time_point started) {
    if (!session.glfw.ready())
        return OpenFailure{glfw_error_text()};
    session.decoding = start_decoding();
    float scale = monitor_scale();
    IMGUI_CHECKVERSION();
    start_toolkit(session, scale);
    std::optional<GlContextRequest> context;
    std::string refusal;
    session.window = create_window(scale, context, refusal);
    if (!session.window)
        return OpenFailure{refusal.empty() ? glfw_error_text() : refusal, true, true};
    const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    spdlog::info("OpenGL {} context ({})", gl_context_name(*context), version ? version : "version unknown");
    spdlog::debug("window and GL context created after {} ms (scale {})", elapsed_ms(started), scale);

    session.theme.scale = scale;
    session.theme.items = &session.items;
    session.theme.fonts = session.fonts.get();
    theme::install_style(scale);
    if (!session.backends.start(session.window.get(), context->glsl_version))
        return OpenFailure{"the drawing code cannot start on OpenGL " + gl_context_name(*context), true,
                           true};
    auto step = Clock::now();
    upload_font_atlas();
    spdlog::debug("font atlas uploaded in {} ms", elapsed_ms(step));
    install_input_callbacks(session.window.get(), session.input);
    step = Clock::now();
    auto image_error = load_images(session.decoding, session.images, session.textures);
    spdlog::debug("pictures decoded and uploaded in {} ms", elapsed_ms(step));
    if (image_error)
        return OpenFailure{*image_error, false};
    return std::nullopt;
}

// Waits for the next reason to draw: input (and the frames that follow it), a
// task's message, or a timer. Null when the wait ended with nothing to draw.
const char* wait_for_reason(Session& session, GlfwWindowHandle& handle, int& extra_frames) {
    auto& deadline = handle.deadline();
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
    const char* reason = nullptr;
    if (session.input.take())
        extra_frames = std::max(extra_frames, frames_after_input);
    if (handle.take_wake())
        reason = "task";
    if (deadline && Clock::now() >= *deadline) {
        deadline.reset();
        reason = "timer";
    }
    if (extra_frames > 0) {
        --extra_frames;
        reason = "input";
    }
    return reason;
}

void draw_frame(Session& session, LauncherApp& app, int& extra_frames) {
    GLFWwindow* window = session.window.get();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    bool popup_open_before = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    app.update();
    layout::draw_window(app, session.theme);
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
    if (session.input.release_deferred_keys(window))
        extra_frames = std::max(extra_frames, frames_after_input);
}

}  // namespace

int run_window(AppStartup startup) {
    const auto started = Clock::now();
    Session session;
    if (auto failure = open(session, started)) {
        const char* head = failure->no_window ? "cannot open the launcher window: " : "";
        std::cerr << (failure->no_window ? "Error: " : "") << head << failure->text << "\n";
        spdlog::error("{}{}", head, failure->text);
        // A windowed program's standard error reaches no one on Windows.
        if (failure->no_context)
            core::platform::show_error_box(window_title, no_gl_context_message(failure->text));
        return 1;
    }
    auto handle = std::make_shared<GlfwWindowHandle>(session.window.get());
    session.fallback = std::make_unique<theme::FallbackFonts>(fonts::system_fallback_plan,
                                                              [handle] { handle->request_repaint(); });
    {
        LauncherApp app(std::move(startup), handle);
        app.images = session.images;
        glfwShowWindow(session.window.get());
        LoggedFrame logged;
        std::uint64_t frame = 0;
        int extra_frames = frames_after_input;
        while (!glfwWindowShouldClose(session.window.get())) {
            const char* reason = wait_for_reason(session, *handle, extra_frames);
            if (!reason || glfwWindowShouldClose(session.window.get()))
                continue;
            if (auto scale = session.input.take_scale_change())
                follow_content_scale(session.window.get(), session.theme, *scale, session.fallback->plan());
            if (auto baked = session.fallback->take_finished(session.theme.scale))
                swap_font_atlas(session.theme, std::move(*baked));
            draw_frame(session, app, extra_frames);
            session.fallback->note([&](const auto& visit) { visit_window_texts(app, visit); },
                                   session.theme.scale);
            spdlog::debug("frame {} ({}) at {} ms", ++frame, reason, elapsed_ms(started));
            // What opening the window took (fonts baked, pictures decoded, on
            // threads with heaps of their own) goes back to the system.
            if (frame == 1)
                core::platform::release_free_memory();
            log_changes(session.items, logged);
        }
        // Wake-ups from tasks still running are dropped from here on; the app,
        // destroyed next, tells them to stop and waits the second they take.
        handle->shutdown();
    }
    return 0;
}

}  // namespace ui::window
