#pragma once

// The real launcher window under a virtual X display: an Xvfb server of the
// test's own, the launcher started on it with debug logging, and xdotool for
// the pointer and keyboard. The launcher logs, at debug level, every drawn
// frame and every change of a named item's rectangle or text; the test reads
// that log to find what to click and to see what the player would see.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/layout/geometry.hpp"

namespace testsupport {

// Why the real window cannot be tested here (no Xvfb or xdotool), or nothing.
std::optional<std::string> x_session_unavailable();

class XDisplay {
  public:
    XDisplay(int width = 1280, int height = 800);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::string& name() const { return m_name; }  // ":N"
    // Runs a command with DISPLAY set; returns its standard output (throws on failure).
    std::string run(const std::vector<std::string>& argv, bool check = true) const;
    void screenshot(const std::string& window_id, const std::filesystem::path& png) const;

  private:
    pid_t m_pid = -1;
    std::string m_name;
};

// What the launcher's log says, parsed.
struct WindowLog {
    std::uint64_t frames = 0;
    std::vector<std::chrono::milliseconds> frame_times;  // since the window's creation began
    std::map<std::string, ui::layout::Rect> items;
    std::map<std::string, std::string> texts;
};

// How the launcher is started: directly, or through a program such as Wine.
struct LaunchCommand {
    std::vector<std::string> prefix;            // put before the executable, e.g. {"wine"}
    std::map<std::string, std::string> env;     // added to the environment
    std::string window_class = "keldmark-launcher";  // empty: find the window by its title
};

class LauncherWindow {
  public:
    // Starts `exe` on the display with the arguments; standard output goes to `log`.
    LauncherWindow(const XDisplay& display, const std::filesystem::path& exe,
                   const std::vector<std::string>& args, const std::filesystem::path& log,
                   const LaunchCommand& command = {});
    ~LauncherWindow();  // kills the process if it still runs
    LauncherWindow(const LauncherWindow&) = delete;
    LauncherWindow& operator=(const LauncherWindow&) = delete;

    pid_t pid() const { return m_pid; }
    // The window's X id once it is mapped (waits up to the limit).
    const std::string& window_id(std::chrono::seconds limit = std::chrono::seconds(30));

    WindowLog log() const;
    std::string log_text() const;
    // Waits until a logged text satisfies `predicate` (then returns it) or the limit passes.
    std::optional<std::string> wait_for_text(const std::string& name,
                                             const std::function<bool(const std::string&)>& predicate,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) const;
    std::optional<std::string> wait_for_text(const std::string& name, const std::string& starts_with,
                                             std::chrono::seconds limit = std::chrono::seconds(30)) const;
    bool wait_for_item(const std::string& name, bool present = true,
                       std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // Waits until no frame was drawn for `quiet` (the window settled).
    bool wait_until_idle(std::chrono::milliseconds quiet = std::chrono::milliseconds(800),
                         std::chrono::seconds limit = std::chrono::seconds(30)) const;

    // Pointer and keyboard, at positions inside the window.
    void click_at(float x, float y);
    void click(const std::string& item);  // waits up to 15 s for the item to be drawn
    void type(const std::string& text);
    void key(const std::string& keysym);
    void resize(int width, int height);
    void screenshot(const std::filesystem::path& png);
    // Closes the window as a window manager would; returns the exit status, or
    // nothing when the process did not end within the limit.
    std::optional<int> close(std::chrono::seconds limit = std::chrono::seconds(20));
    std::optional<int> wait_exit(std::chrono::seconds limit);

    // CPU time (user + system) the process has used.
    std::chrono::milliseconds cpu_time() const;
    // Resident memory in KiB.
    long resident_kib() const;

  private:
    // Waits until `count` frames were drawn after the first `since`, at most `limit`.
    void wait_for_frames(std::uint64_t since, std::uint64_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    const XDisplay& m_display;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    std::string m_window;
    std::string m_window_class;
    std::optional<int> m_exit;
};

// The X11 helper built with the tests.
std::filesystem::path x11_window_tool();
// Where tests put their screenshots: $QV_SCREENSHOT_DIR or screenshots/ beside the tests.
std::filesystem::path screenshot_dir();

}  // namespace testsupport
