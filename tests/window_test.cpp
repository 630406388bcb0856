// The real window under a virtual display (Xvfb, Mesa's software OpenGL),
// driven with xdotool against a scripted server: its parameters, the tabs,
// the redraw policy (no frames while idle, one per 60 ms while busy) and a
// clean close. Screenshots of every tab land in the screenshot folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "core/platform/sha256.hpp"
#include "core/server/server_resources.hpp"
#include "support/eventually.hpp"
#include "support/fake_window.hpp"
#include "support/gzip.hpp"
#include "support/headless_ui.hpp"
#include "support/launch_record.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/x_session.hpp"
#include "ui/layout/window_layout.hpp"
#include "ui/window/font_atlas.hpp"
#include "ui/window/input.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LauncherWindow;
using testsupport::Reply;
using testsupport::TempDir;
using testsupport::TestServer;
using testsupport::XDisplay;

namespace {

// Fails in CI (where setup installs the tools), skips on a bare developer machine.
#define REQUIRE_X_SESSION()                                    \
    do {                                                       \
        if (auto why = testsupport::x_session_unavailable()) { \
            if (std::getenv("CI"))                             \
                FAIL() << *why;                                \
            GTEST_SKIP() << *why;                              \
        }                                                      \
    } while (false)

const std::string status_json =
    R"({"status":"online","version":"1.0.3","players_online":17,"uptime_secs":10,"game_host":"127.0.0.1",)"
    R"("game_port":7001,"chat_host":"127.0.0.1","chat_port":7002,"instance_id":"eu-1","manifest_files":1,)"
    R"("manifest_bytes":9,"credits":"c"})";
const std::string news_json =
    R"({"items":[{"id":"1","date":"2026-12-01","title":"The winter gates are open","category":"event",)"
    R"("body":"Snow has reached the northern passes."},{"id":"2","date":"2026-11-20","title":"Patch 1.0.3",)"
    R"("category":"patch notes","body":"Smoother travel between the valleys."}],"credits":"c"})";

// A game of one file that arrives slowly, so a run lasts long enough to watch.
struct SlowGame {
    TestServer server;
    std::string data = std::string(2u << 20, 'g');
    SlowGame() {
        server.on("GET", "/api/v1/status", Reply{.body = status_json});
        server.on("GET", "/api/v1/news", Reply{.body = news_json});
        server.on("GET", std::string(core::launcher_download_path), Reply{.status = 404});
        std::string manifest =
            core::sha256_hex(data) + " " + std::to_string(data.size()) + " 0 data/world.pak\n";
        server.on("GET", "/api/v1/manifest.gz",
                  Reply{.body = testsupport::gzip(manifest), .content_type = "application/gzip"});
        server.on("GET", "/api/v1/files/data/world.pak",
                  Reply{.body = data,
                        .content_type = "application/octet-stream",
                        .chunk = 64 * 1024,
                        .chunk_pause = 60ms});
    }
};

// The launcher runs from a folder of its own: its settings file lives beside it.
fs::path install_launcher(const TempDir& dir) {
    fs::path exe = dir / "Quorvale-Launcher";
    fs::copy_file(testsupport::launcher_executable(), exe);
    return exe;
}

std::chrono::milliseconds median_interval(const std::vector<std::chrono::milliseconds>& times,
                                          std::size_t from, std::size_t to) {
    std::vector<std::chrono::milliseconds> gaps;
    for (std::size_t i = from + 1; i < to && i < times.size(); ++i)
        gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty())
        return std::chrono::milliseconds(-1);
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return gaps[gaps.size() / 2];
}

}  // namespace

TEST(Window, OpensTabsIdlesRedrawsWhileBusyAndClosesCleanly) {
    REQUIRE_X_SESSION();
    SlowGame game;
    TempDir dir;
    fs::path exe = install_launcher(dir);
    XDisplay display;
    LauncherWindow window(display, exe, {"--server", game.server.base_url(), "--game-dir", "game"},
                          dir / "launcher.log");
    const std::string& id = window.window_id();
    auto shots = testsupport::screenshot_dir();

    // Parameters: title, class, size, and the minimum size it asks of a window manager.
    EXPECT_EQ(display.run({"xdotool", "getwindowname", id}), "Quorvale\n");
    EXPECT_EQ(display.run({testsupport::x11_window_tool().string(), "class", id}),
              "keldmark-launcher keldmark-launcher\n");
    EXPECT_EQ(display.run({testsupport::x11_window_tool().string(), "min-size", id}), "920 600\n");
    EXPECT_NE(display.run({"xdotool", "getwindowgeometry", id}).find("Geometry: 1080x680"),
              std::string::npos);

    ASSERT_TRUE(window.wait_for_text("header.status_text", "ONLINE")) << window.log_text();
    ASSERT_TRUE(window.wait_until_idle());
    auto first_frame = window.log().frame_times.at(0);

    // Idle: five seconds without input draw nothing and cost next to no CPU.
    auto frames_before = window.log().frames;
    auto cpu_before = window.cpu_time();
    std::this_thread::sleep_for(5s);
    auto idle_frames = window.log().frames - frames_before;
    auto idle_cpu = window.cpu_time() - cpu_before;
    long resident = window.resident_kib();
    EXPECT_EQ(idle_frames, 0u) << "frames drawn while idle";
    EXPECT_LT(idle_cpu, 100ms);

    // Every tab at the initial and at the minimum size.
    for (auto [width, height] : {std::pair{1080, 680}, std::pair{920, 600}}) {
        if (width != 1080)
            window.resize(width, height);
        for (const char* tab : {"PLAY", "SETTINGS", "CREDITS"}) {
            window.click(std::string("tab.") + tab);
            ASSERT_TRUE(window.wait_until_idle());
            std::string name =
                std::string("window-") + tab + "-" + std::to_string(width) + "x" + std::to_string(height);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            window.screenshot(shots / (name + ".png"));
            EXPECT_TRUE(
                window.log().items.count("card." + std::string(tab == std::string("PLAY")       ? "account"
                                                               : tab == std::string("SETTINGS") ? "settings"
                                                                                                : "credits")))
                << tab;
        }
    }
    // A window manager may ignore the limit; the layout still draws.
    window.resize(700, 450);
    window.click("tab.PLAY");
    ASSERT_TRUE(window.wait_until_idle());
    EXPECT_FALSE(window.wait_exit(0s)) << "the launcher ended at 700 x 450";
    window.resize(1080, 680);
    ASSERT_TRUE(window.wait_until_idle());

    // Busy: a repair run draws about one frame every 60 ms until it ends.
    auto before_run = window.log().frames;
    window.click("dock.repair");
    ASSERT_TRUE(window.wait_for_text("dock.status_line", "Game files verified", 60s)) << window.log_text();
    auto log = window.log();
    auto busy = median_interval(log.frame_times, before_run + 3, log.frame_times.size() - 1);
    EXPECT_GE(busy, 50ms);
    EXPECT_LE(busy, 90ms);
    EXPECT_TRUE(window.wait_for_text("dock.result_line", "Ready — 1 files verified (1 updated, 2.0 MB)"));
    EXPECT_TRUE(fs::exists(dir / "game" / "data" / "world.pak"));

    // Closing during a run ends the program at once, and the exit writes no settings.
    fs::remove(dir / "game" / "data" / "world.pak");
    window.click("dock.repair");
    ASSERT_TRUE(window.wait_for_text("dock.status_line", "Downloading", 30s));
    auto closing = std::chrono::steady_clock::now();
    auto status = window.close();
    ASSERT_TRUE(status) << "the launcher did not end after its window was closed";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
    EXPECT_FALSE(fs::exists(dir / "veyl-launcher.toml")) << "nothing was saved, so the exit must not write";

    std::cout << "figures: first frame " << first_frame.count()
              << " ms after the window's creation began; idle " << idle_frames << " frames and "
              << idle_cpu.count() << " ms CPU in 5 s; resident " << resident / 1024
              << " MiB; busy frame interval " << busy.count() << " ms\n";
}

// The log beside the settings, on the CREDITS tab. Its folder is shown by the
// desktop's opener (a recorder first on PATH here) with the folder as its one
// argument. A log whose name is taken by a folder is not written: the card says
// why, the button does nothing, and the launcher works all the same.
TEST(Window, CreditsShowTheLogAndOpenItsFolderOrSayWhyThereIsNone) {
    REQUIRE_X_SESSION();
    SlowGame game;
    XDisplay display;
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "log name taken by a folder" : "log written");
        TempDir dir;
        fs::path exe = install_launcher(dir);
        fs::create_directories(dir / "bin");
        fs::copy_file(testsupport::record_args_program(), dir / "bin" / "xdg-open");
        if (blocked)
            fs::create_directories(dir / "veyl-launcher.log");
        testsupport::LaunchCommand command;
        command.env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
        LauncherWindow w(
            display, exe,
            {"--server", game.server.base_url(), "--game-dir", "game", "--initial-tab", "credits"},
            dir / "launcher.log", command);
        w.window_id();
        ASSERT_TRUE(w.wait_for_text("header.status_text", "ONLINE")) << w.log_text();
        auto line = w.wait_for_text("credits.log_line", "Log file: ");
        ASSERT_TRUE(line) << w.log_text();
        ASSERT_TRUE(w.wait_until_idle());
        w.screenshot(testsupport::screenshot_dir() / (blocked ? "credits-no-log.png" : "credits-log.png"));
        w.click("credits.open_log");
        if (blocked) {
            EXPECT_EQ(line->rfind("Log file: not written (io error: ", 0), 0u) << *line;
            EXPECT_NE(w.log_text().find("no log file " + (dir / "veyl-launcher.log").string()),
                      std::string::npos);
            std::this_thread::sleep_for(1s);
            EXPECT_FALSE(fs::exists(dir / "launch-record")) << "a disabled button started the opener";
            EXPECT_TRUE(fs::is_directory(dir / "veyl-launcher.log"));
        } else {
            EXPECT_EQ(*line, "Log file: " + (dir / "veyl-launcher.log").string());
            testsupport::eventually([&] { return fs::exists(dir / "launch-record"); }, 20s, 20ms);
            const std::string record = testsupport::read_file(dir / "launch-record");
            EXPECT_EQ(record.substr(record.find(std::string("\0fds=", 5)) + 1),
                      "fds=0" + std::string(1, '\0') + dir.path().string() + std::string(1, '\0'));
        }
        EXPECT_EQ(w.close(), 0);
        if (!blocked) {
            const std::string log = testsupport::read_file(dir / "veyl-launcher.log");
            EXPECT_NE(log.find("] Quorvale Launcher v0.2.0 starting on Linux "), std::string::npos) << log;
            EXPECT_NE(log.find("] log folder " + dir.path().string() + " shown"), std::string::npos) << log;
        }
    }
}

// The reason also reaches the log file, where support finds it on Windows.
TEST(Window, CannotOpenWithoutADisplay) {
    TempDir dir;
    auto result = testsupport::run_program(
        install_launcher(dir),
        {"--server", testsupport::unused_local_url(), "--game-dir", (dir / "g").string()},
        {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.rfind("Error: cannot open the launcher window: ", 0), 0u) << result.err;
    const std::string log = testsupport::read_file(dir / "veyl-launcher.log");
    EXPECT_NE(log.find("] [error] cannot open the launcher window: "), std::string::npos) << log;
    EXPECT_NE(log.find("] [info] launcher ends with status 1\n"), std::string::npos) << log;
}

// A driver without OpenGL 3.3 (Mesa told to offer less): the window opens on
// the best context left, or says why there is none.
TEST(Window, FallsBackToALowerOpenGLOrSaysWhyNot) {
    REQUIRE_X_SESSION();
    TempDir dir;
    fs::path exe = install_launcher(dir);
    XDisplay display;
    {
        LauncherWindow window(display, exe, {"--server", testsupport::unused_local_url(), "--no-auto-update"},
                              dir / "launcher.log", {.env = {{"MESA_GL_VERSION_OVERRIDE", "3.1"}}});
        ASSERT_FALSE(window.window_id().empty()) << window.log_text();
        ASSERT_TRUE(window.wait_until_idle()) << window.log_text();
        EXPECT_NE(window.log_text().find("] [info] OpenGL 3.0 context (3.1 "), std::string::npos)
            << window.log_text();
        EXPECT_NE(window.log_text().find("] [debug] OpenGL 3.3 core refused: "), std::string::npos);
        EXPECT_EQ(window.close(), 0);
    }
    auto refused =
        testsupport::run_program(exe, {"--server", testsupport::unused_local_url()},
                                 {{"DISPLAY", display.name()}, {"MESA_GL_VERSION_OVERRIDE", "2.1"}});
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.err.rfind("Error: cannot open the launcher window: ", 0), 0u) << refused.err;
}

namespace {

// A real window with an OpenGL 3.3 context and the toolkit's back ends, as the
// launcher opens them, on the display named by DISPLAY.
struct ToolkitWindow {
    GLFWwindow* window = nullptr;
    ImGuiContext* context = nullptr;
    bool backends = false;
    ToolkitWindow() {
        if (glfwInit() != GLFW_TRUE)
            return;
        glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        window = glfwCreateWindow(1080, 680, "content scale", nullptr, nullptr);
        if (!window)
            return;
        glfwMakeContextCurrent(window);
        context = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
    }
    ~ToolkitWindow() {
        if (backends) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        if (context)
            ImGui::DestroyContext(context);
        if (window)
            glfwDestroyWindow(window);
        glfwTerminate();
    }
};

}  // namespace

// GLFW reports a monitor's new content scale on Windows and Wayland, never on
// X11, so the test calls the callback the window installs, on a real window
// and context under Xvfb: the fonts are baked and uploaded again, the window
// keeps its logical size, and the next frame lays out at the new scale.
TEST(Window, FollowsAContentScaleChangeThroughItsCallback) {
    REQUIRE_X_SESSION();
    XDisplay display;
    ::setenv("DISPLAY", display.name().c_str(), 1);
    struct Unset {
        ~Unset() { ::unsetenv("DISPLAY"); }
    } unset;
    ToolkitWindow tk;
    ASSERT_NE(tk.window, nullptr) << "no window with OpenGL 3.3 on the virtual display";
    ui::theme::ItemLog items;
    ui::theme::Theme theme;
    theme.items = &items;
    ui::theme::rescale(theme, ImGui::GetIO(), 1.0f);
    tk.backends =
        ImGui_ImplGlfw_InitForOpenGL(tk.window, false) && ImGui_ImplOpenGL3_Init("#version 330 core");
    ASSERT_TRUE(tk.backends);
    ui::window::upload_font_atlas();
    ui::window::InputState input;
    ui::window::install_input_callbacks(tk.window, input);

    GLFWwindowcontentscalefun callback = glfwSetWindowContentScaleCallback(tk.window, nullptr);
    ASSERT_NE(callback, nullptr) << "the window installs no content-scale callback";
    glfwSetWindowContentScaleCallback(tk.window, callback);
    callback(tk.window, 2.0f, 2.0f);
    EXPECT_TRUE(input.take()) << "the change does not wake the loop";
    const auto reported = input.take_scale_change();
    ASSERT_EQ(reported, 2.0f);
    EXPECT_FALSE(input.take_scale_change()) << "a change is applied once";

    ASSERT_TRUE(ui::window::follow_content_scale(tk.window, theme, *reported));
    int width = 0, height = 0;
    glfwGetWindowSize(tk.window, &width, &height);
    EXPECT_EQ(width, 2160);
    EXPECT_EQ(height, 1360);
    EXPECT_FLOAT_EQ(theme.scale, 2.0f);
    EXPECT_FLOAT_EQ(theme.fonts.regular(12)->FontSize, 24.0f);
    const auto atlas = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(ImGui::GetIO().Fonts->TexID));
    EXPECT_EQ(glIsTexture(atlas), GL_TRUE) << "the new atlas was not uploaded";
    EXPECT_FALSE(ui::window::follow_content_scale(tk.window, theme, 2.0f))
        << "the same scale changed something";

    ui::AppStartup startup;
    startup.config.server_url = testsupport::unused_local_url();
    TempDir base;
    startup.base_dir = base.path();
    startup.config_path = base / "veyl-launcher.toml";
    ui::LauncherApp app(std::move(startup), std::make_shared<testsupport::FakeWindow>());
    app.images = testsupport::HeadlessUi::images();
    // The refresh started at creation fails at once against the closed port.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.refresh_busy && app.wait_for_message(deadline))
        app.update();
    for (int frame = 0; frame < 2; ++frame) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        items.begin_frame();
        ui::layout::draw_window(app, theme);
        ImGui::Render();
    }
    EXPECT_FLOAT_EQ(ImGui::GetIO().DisplaySize.x, 2160.0f);
    ASSERT_TRUE(items.items().count("tab.PLAY"));
    EXPECT_NEAR(items.items().at("tab.PLAY").h, 68.0f, 0.5f);
    EXPECT_NEAR(items.items().at("footer.version").right(), 2160.0f - 36.0f, 1.0f);
}
