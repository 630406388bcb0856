#include "support/x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return true;
    return false;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (!extra.count(entry.substr(0, entry.find('='))))
            env.push_back(entry);
    }
    for (const auto& [k, v] : extra)
        env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Starts a program; stdout to `out` (or the parent's), stderr likewise.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const fs::path& out,
            const fs::path& working_dir = {}, int extra_fd = -1) {
    auto envs = environment_with(env);
    auto argp = pointers(argv);
    auto envp = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!out.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    if (!working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    (void)extra_fd;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace

std::optional<std::string> x_session_unavailable() {
    for (const char* tool : {"Xvfb", "xdotool", "import"})
        if (!on_path(tool))
            return std::string(tool) + " is not installed (scripts/setup.sh window)";
    return std::nullopt;
}

XDisplay::XDisplay(int width, int height) {
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{
        "Xvfb",      "-displayfd", std::to_string(fds[1]),
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    auto argp = pointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(fds[0]);
    if (number.empty())
        throw std::runtime_error("Xvfb did not report its display");
    m_name = ":" + number;
}

XDisplay::~XDisplay() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (!wait_pid(m_pid, 5s)) {
            kill(m_pid, SIGKILL);
            wait_pid(m_pid, 5s);
        }
    }
}

std::string XDisplay::run(const std::vector<std::string>& argv, bool check) const {
    TempDir capture;
    auto out = capture / "out";
    pid_t pid = spawn(argv, {{"DISPLAY", m_name}}, out);
    auto status = wait_pid(pid, 30s);
    std::string text = read_file(out);
    if (check && status != 0)
        throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + text);
    return text;
}

void XDisplay::screenshot(const std::string& window_id, const fs::path& png) const {
    fs::create_directories(png.parent_path());
    run({"import", "-window", window_id, png.string()});
}

LauncherWindow::LauncherWindow(const XDisplay& display, const fs::path& exe,
                               const std::vector<std::string>& args, const fs::path& log,
                               const LaunchCommand& command)
    : m_display(display), m_log(log), m_window_class(command.window_class) {
    std::vector<std::string> argv = command.prefix;
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = command.env;
    env["DISPLAY"] = display.name();
    env["SPDLOG_LEVEL"] = "debug";
    // In sanitizer builds: the software OpenGL driver is unloaded at exit and
    // leaves a few allocations the leak checker can only attribute to an
    // "unknown module". Memory errors are still caught; leaks in our own code
    // are covered by the headless frame tests, which run without a driver.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    m_pid = spawn(argv, env, log, exe.parent_path());
}

LauncherWindow::~LauncherWindow() {
    if (m_pid > 0 && !m_exit) {
        kill(m_pid, SIGKILL);
        wait_pid(m_pid, 5s);
    }
}

const std::string& LauncherWindow::window_id(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (m_window.empty()) {
        std::string out =
            m_window_class.empty()
                ? m_display.run({"xdotool", "search", "--onlyvisible", "--name", "^Quorvale$"}, false)
                : m_display.run({"xdotool", "search", "--onlyvisible", "--class", m_window_class}, false);
        std::stringstream lines(out);
        std::getline(lines, m_window);
        if (!m_window.empty())
            break;
        if (Clock::now() >= deadline)
            throw std::runtime_error("the launcher window did not appear; log:\n" + log_text());
        if (auto exited = wait_pid(m_pid, 0ms)) {
            m_exit = exited;
            throw std::runtime_error("the launcher exited with " + std::to_string(*exited) + "; log:\n" +
                                     log_text());
        }
        std::this_thread::sleep_for(100ms);
    }
    return m_window;
}

std::string LauncherWindow::log_text() const {
    std::ifstream in(m_log, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

WindowLog LauncherWindow::log() const {
    WindowLog parsed;
    std::stringstream lines(log_text());
    static const std::regex frame(R"(\] frame (\d+) \(\w+\) at (\d+) ms$)");
    static const std::regex item(R"(\] item (\S+) (-?\d+) (-?\d+) (-?\d+) (-?\d+)$)");
    static const std::regex gone(R"(\] (item|text) (\S+) gone$)");
    static const std::regex text(R"(\] text (\S+) (.*)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')  // a Windows build's text-mode output
            line.pop_back();
        if (std::regex_search(line, m, frame)) {
            parsed.frames = std::stoull(m[1]);
            parsed.frame_times.emplace_back(std::stoll(m[2]));
        } else if (std::regex_search(line, m, gone)) {
            if (m[1] == "item")
                parsed.items.erase(m[2]);
            else
                parsed.texts.erase(m[2]);
        } else if (std::regex_search(line, m, item)) {
            parsed.items[m[1]] = {std::stof(m[2]), std::stof(m[3]), std::stof(m[4]), std::stof(m[5])};
        } else if (std::regex_search(line, m, text)) {
            parsed.texts[m[1]] = m[2];
        }
    }
    return parsed;
}

std::optional<std::string> LauncherWindow::wait_for_text(
    const std::string& name, const std::function<bool(const std::string&)>& predicate,
    std::chrono::seconds limit) const {
    std::optional<std::string> found;
    eventually(
        [&] {
            auto texts = log().texts;
            auto it = texts.find(name);
            if (it != texts.end() && predicate(it->second))
                found = it->second;
            return found.has_value();
        },
        limit, 50ms);
    return found;
}

std::optional<std::string> LauncherWindow::wait_for_text(const std::string& name,
                                                         const std::string& starts_with,
                                                         std::chrono::seconds limit) const {
    return wait_for_text(
        name, [&](const std::string& t) { return t.rfind(starts_with, 0) == 0; }, limit);
}

bool LauncherWindow::wait_for_item(const std::string& name, bool present, std::chrono::seconds limit) const {
    return eventually([&] { return log().items.count(name) == (present ? 1u : 0u); }, limit, 50ms);
}

bool LauncherWindow::wait_until_idle(std::chrono::milliseconds quiet, std::chrono::seconds limit) const {
    auto deadline = Clock::now() + limit;
    std::uint64_t last = log().frames;
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        std::uint64_t now = log().frames;
        if (now != last) {
            last = now;
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return true;
        }
    }
    return false;
}

void LauncherWindow::click_at(float x, float y) {
    const std::string& id = window_id();
    m_display.run({"xdotool", "mousemove", "--window", id, std::to_string(int(x)), std::to_string(int(y))});
    // Let a frame see the pointer over the item before the press.
    // (No frame comes when the pointer was already there.)
    wait_for_frames(log().frames, 1, 300ms);
    auto before = log().frames;
    m_display.run({"xdotool", "click", "1"});
    // The frames after the click carry the new layout: later clicks read it.
    wait_for_frames(before, 3);
}

void LauncherWindow::wait_for_frames(std::uint64_t since, std::uint64_t count,
                                     std::chrono::milliseconds limit) const {
    auto deadline = Clock::now() + limit;
    while (log().frames < since + count && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
}

void LauncherWindow::click(const std::string& name) {
    // A busy machine may not have drawn the frame that shows the item yet.
    wait_for_item(name, true, std::chrono::seconds(15));
    auto items = log().items;
    auto it = items.find(name);
    if (it == items.end())
        throw std::runtime_error("no item " + name + " on screen");
    auto c = it->second.center();
    click_at(c.x, c.y);
}

void LauncherWindow::type(const std::string& text) {
    auto before = log().frames;
    m_display.run({"xdotool", "type", "--delay", "30", text});
    wait_for_frames(before, 3);
}

void LauncherWindow::key(const std::string& keysym) {
    auto before = log().frames;
    m_display.run({"xdotool", "key", keysym});
    wait_for_frames(before, 3);
}

void LauncherWindow::resize(int width, int height) {
    m_display.run({"xdotool", "windowsize", window_id(), std::to_string(width), std::to_string(height)});
    std::this_thread::sleep_for(300ms);
}

void LauncherWindow::screenshot(const fs::path& png) {
    m_display.screenshot(window_id(), png);
}

std::optional<int> LauncherWindow::close(std::chrono::seconds limit) {
    m_display.run({x11_window_tool().string(), "close", window_id()});
    return wait_exit(limit);
}

std::optional<int> LauncherWindow::wait_exit(std::chrono::seconds limit) {
    if (!m_exit)
        m_exit = wait_pid(m_pid, limit);
    return m_exit;
}

std::chrono::milliseconds LauncherWindow::cpu_time() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold blanks) start after ") ".
    std::stringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;)
        f.push_back(x);
    if (f.size() < 13)
        return std::chrono::milliseconds(-1);
    long ticks = std::stol(f[11]) + std::stol(f[12]);  // utime, stime
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

long LauncherWindow::resident_kib() const {
    std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

fs::path x11_window_tool() {
    return fs::path(QV_TEST_LAUNCHER_EXE).parent_path() / "tests" / "x11_window_tool";
}

fs::path screenshot_dir() {
    if (const char* dir = std::getenv("QV_SCREENSHOT_DIR"); dir && *dir)
        return dir;
    return fs::path(QV_TEST_LAUNCHER_EXE).parent_path() / "screenshots";
}

}  // namespace testsupport
