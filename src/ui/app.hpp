#pragma once

// The launcher window's state: one record, owned by the user-interface thread,
// read by the drawing code every frame and changed only by the operations below
// and by the messages of background tasks.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/net/http.hpp"
#include "core/server/api.hpp"
#include "core/settings/config.hpp"
#include "core/settings/launcher_folders.hpp"
#include "core/settings/patches.hpp"
#include "core/settings/tab.hpp"
#include "core/sync/sync_progress.hpp"
#include "core/update/update.hpp"
#include "ui/channel.hpp"
#include "ui/images.hpp"
#include "ui/reconnect.hpp"
#include "ui/task_message.hpp"
#include "ui/task_threads.hpp"
#include "ui/window_handle.hpp"

namespace ui {

// What start-up hands to the window.
struct AppStartup {
    core::LauncherConfig config;
    std::filesystem::path config_path;
    std::filesystem::path base_dir;
    std::vector<std::string> startup_args;
    core::Tab initial_tab = core::Tab::Play;
    // Why the log file beside the settings is not written; empty when it is.
    std::optional<std::string> log_file_error;
    // Where the launcher runs and what is worth a warning (core/launcher_folders.hpp).
    core::FolderFacts folders;
};

// The outside world as the tasks see it; tests point it elsewhere.
struct AppEnvironment {
    std::function<core::Result<std::filesystem::path>()> executable_path;
    core::HttpTimeouts timeouts;
    core::UpdateFileOps update_ops;
    std::function<core::Result<void>(const std::filesystem::path&)> open_folder;
    // The keys and build number releases are checked against; the state file is
    // set by the app (beside its settings).
    core::ReleaseTrust release_trust;
    // The time the reconnect pauses are measured in; tests hold it still or move it.
    std::function<std::chrono::steady_clock::time_point()> clock;

    AppEnvironment();
};

inline constexpr std::chrono::milliseconds busy_repaint_interval{60};

// "Ready — 12 files verified (3 updated, 1.5 MB) in 0.4s"
std::string ready_status_text(const core::SyncSummary& summary);

// Whether the client's file is there (links followed, a folder does not count).
bool client_installed(const std::filesystem::path& game_dir);
// Whether the game must be synchronised before it can start.
bool files_need_sync(bool client_installed, const std::optional<core::ServerStatus>& status,
                     const std::optional<std::string>& installed_version);
bool files_need_sync(const std::filesystem::path& game_dir, const std::optional<core::ServerStatus>& status,
                     const std::optional<std::string>& installed_version);

// What Repair Files or UPDATE & PLAY does in a state: start a run, do nothing
// (a run or the launcher's own update is under way), or refuse while the game
// runs, whose files cannot be replaced then.
enum class SyncRequest { Start, Ignored, GameRunning };
SyncRequest sync_request(bool sync_busy, bool self_update_busy, bool game_running);
inline constexpr const char* close_game_first_text =
    "Close the game first: its files cannot be replaced while it runs.";

class LauncherApp {
  public:
    LauncherApp(AppStartup startup, std::shared_ptr<WindowHandle> window, AppEnvironment environment = {});
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;
    // Tells the running tasks to stop and waits for them all to end.
    ~LauncherApp();

    // Once per frame, before drawing: handles every pending task message in
    // arrival order, then applies the repaint rule.
    void update();
    // Blocks until a task message is pending or the deadline passes (tests and
    // headless runs; the window never waits).
    bool wait_for_message(std::chrono::steady_clock::time_point deadline) const;

    std::filesystem::path game_dir_path() const;
    bool files_need_sync() const;

    void start_refresh();
    void start_sync(bool play_after);
    void cancel_sync();
    void start_play();
    void start_self_update(const std::optional<std::string>& expected_sha256);
    void start_auth();
    void start_sign_out();
    // "Check Updates": allows one more automatic self-update, then refreshes.
    void check_updates();
    // "SAVE SETTINGS": the settings file and the game folder's patches.ini.
    void save_settings();
    // Shows the folder of the log file in the desktop's file manager.
    void open_log_folder();
    // "OK" on the folder notice: this notice is not shown again.
    void close_folder_notice();
    std::filesystem::path log_file_path() const;
    // When the window asks the server again by itself (after a failed status).
    const ReconnectSchedule& reconnect() const { return m_reconnect; }

    // ---- state read by the panels --------------------------------------------
    Images images;  // set by the window before its first frame
    std::optional<core::ServerStatus> server_status;
    std::optional<std::string> status_error;
    StatusFailure status_failure = StatusFailure::NoAnswer;  // meaningful while status_error is set
    std::vector<core::NewsItem> news;
    // Counts the times `news` was replaced by a different list: the news card
    // starts such a list at its top.
    std::uint64_t news_generation = 0;
    std::optional<core::LauncherUpdateInfo> launcher_update;
    std::optional<core::AccountInfo> account;
    core::LauncherConfig config;
    std::filesystem::path config_path;
    std::filesystem::path base_dir;
    std::vector<std::string> startup_args;
    core::DisplayTweaks display_tweaks;
    std::optional<std::string> installed_version;
    std::optional<std::string> local_launcher_sha256;
    core::Tab current_tab = core::Tab::Play;
    std::string game_dir_input;
    std::string username_input;
    std::string password_input;
    bool register_mode = false;
    bool show_password = false;
    std::optional<std::string> account_message;
    std::optional<std::string> account_notice;
    std::optional<std::string> play_status;
    // The result line's tooltip, when the line alone is not the whole story.
    std::optional<std::string> play_status_detail;
    std::optional<std::string> self_update_error;
    std::optional<std::string> settings_message;
    std::optional<std::string> log_file_error;      // why the log file is not written
    std::optional<std::string> log_folder_message;  // why the log folder could not be shown
    core::FolderFacts folders;
    std::optional<std::string> folder_notice;  // the folder warnings the player has not closed
    bool refresh_busy = false;
    bool auth_busy = false;
    bool sync_busy = false;
    bool play_busy = false;
    bool self_update_busy = false;
    bool self_update_attempted = false;
    core::platform::ChildProcess game;  // the client started last, running or not
    std::shared_ptr<core::SyncProgress> sync_progress;
    std::shared_ptr<std::atomic<bool>> sync_cancel;
    std::shared_ptr<core::UpdateProgress> update_progress;

  private:
    // The built-in (or test's) trust, remembering releases beside the settings.
    core::ReleaseTrust release_trust_here() const;
    void handle(RefreshDone&& message);
    void handle(AuthSucceeded&& message);
    void handle(AuthFailed&& message);
    void handle(SignedOut&& message);
    void handle(SyncFinished&& message);
    void handle(SelfUpdateApplied&& message);
    void handle(SelfUpdateFailed&& message);
    void handle(PlayFinished&& message);
    // Saves without telling the player; the log says whether it worked and why it was saved.
    void save_config_quietly(const core::LauncherConfig& record, const char* reason);
    // The folder warnings for the current game folder, unless the player closed them.
    void update_folder_notice();
    // Runs `work` on a task thread; it posts its one message, then wakes the window.
    void spawn(std::function<TaskMessage()> work);

    std::shared_ptr<WindowHandle> m_window;
    AppEnvironment m_environment;
    std::chrono::steady_clock::time_point m_sync_started;
    ReconnectSchedule m_reconnect;
    // Frames still to draw after the news list changed: the toolkit sizes the
    // card's scroll bar from the frame before, so the frame after settles it.
    int m_news_settle_frames = 0;
    void reconnect_if_due();
    // After a refresh: reconnect by itself while the status cannot be fetched.
    void note_reconnect();
    void replace_news(std::vector<core::NewsItem> items);
    // task_sender (cloned into every task) and task_receiver (drained per frame).
    std::pair<Channel<TaskMessage>::Sender, Channel<TaskMessage>::Receiver> m_task_channel;
    // Set only as the app ends: the server requests of refresh, sign-in and
    // sign-out give up (their failures would otherwise be handled as real ones).
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    // Last, so that it is destroyed first: every task has ended before the rest goes.
    TaskThreads m_tasks;
};

}  // namespace ui
