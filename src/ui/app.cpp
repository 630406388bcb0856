/*
 * Holds the launcher window's state and runs all network, sync, play and self-update work as
 * background tasks. A `start_*` method checks its busy flag, sets it, and spawns a task on
 * `m_tasks` that works only on copies of the settings plus shared progress and cancel objects. The
 * task sends one `TaskMessage` over the channel and wakes the window. `update()` runs once per
 * frame: it drains the channel into the matching `handle` overload, which clears the busy flag and
 * moves results into the fields the view reads. Settings changes are written through
 * `save_config_quietly`, which only logs an error.
 */
#include "ui/app.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "core/base/overloaded.hpp"
#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/net/rate_limiter.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/sha256.hpp"
#include "core/settings/log_file.hpp"
#include "core/sync/run_sync.hpp"
#include "core/sync/verify_and_download.hpp"
#include "ui/activity_log.hpp"
#include "ui/view_model.hpp"

namespace ui {

namespace {

// Formats a number with one decimal for the status texts, so 12.34 becomes "12.3".
std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

AppEnvironment::AppEnvironment()
    : executable_path(core::platform::current_executable_path),
      open_folder(core::platform::open_folder),
      release_trust(core::ReleaseTrust::built_in()),
      clock(std::chrono::steady_clock::now) {}

std::string ready_status_text(const core::SyncSummary& summary) {
    // Bytes become binary megabytes: 3145728 bytes / 1048576 gives "3.0 MB" in the text.
    double megabytes = static_cast<double>(summary.bytes_downloaded) / 1048576.0;
    double seconds = std::chrono::duration<double>(summary.elapsed).count();
    return "Ready — " + std::to_string(summary.total_files) + " files verified (" +
           std::to_string(summary.files_downloaded) + " updated, " + one_decimal(megabytes) + " MB) in " +
           one_decimal(seconds) + "s";
}

// Tells whether the client executable is in the game folder; any error from the status call counts
// as not installed, and so does a folder with that name.
bool client_installed(const std::filesystem::path& game_dir) {
    std::error_code ec;
    // status() follows symbolic links, so a link to the client counts as present.
    auto status = std::filesystem::status(game_dir / core::client_executable_name, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool files_need_sync(bool client_installed, const std::optional<core::ServerStatus>& status,
                     const std::optional<std::string>& installed_version) {
    // A missing client always needs a sync. With the client present, a sync is needed only when
    // both the server's version and the installed version are known and differ; if either is
    // unknown, no sync is asked for.
    if (!client_installed)
        return true;
    return status && installed_version && *installed_version != status->version;
}

bool files_need_sync(const std::filesystem::path& game_dir, const std::optional<core::ServerStatus>& status,
                     const std::optional<std::string>& installed_version) {
    return files_need_sync(client_installed(game_dir), status, installed_version);
}

SyncRequest sync_request(bool sync_busy, bool self_update_busy, bool game_running) {
    // A sync or self-update already running swallows the request silently, and only then is a
    // running game reported.
    if (sync_busy || self_update_busy)
        return SyncRequest::Ignored;
    return game_running ? SyncRequest::GameRunning : SyncRequest::Start;
}

LauncherApp::LauncherApp(AppStartup startup, std::shared_ptr<WindowHandle> window, AppEnvironment environment)
    : config(std::move(startup.config)),
      config_path(std::move(startup.config_path)),
      base_dir(std::move(startup.base_dir)),
      startup_args(std::move(startup.startup_args)),
      current_tab(startup.initial_tab),
      log_file_error(std::move(startup.log_file_error)),
      folders(std::move(startup.folders)),
      m_window(std::move(window)),
      m_environment(std::move(environment)),
      m_task_channel(Channel<TaskMessage>::create()) {
    // The display tweaks and the installed version are read from the resolved game folder before
    // the window shows anything.
    auto game_dir = game_dir_path();
    display_tweaks = core::read_display_tweaks(game_dir);
    installed_version = core::read_installed_version(game_dir);
    // The launcher's own digest is compared with the server's build on each refresh; if the
    // executable or its digest cannot be read, the field is left as it was.
    if (auto exe = m_environment.executable_path()) {
        if (auto digest = core::sha256_file_hex(*exe))
            local_launcher_sha256 = *digest;
    }
    // The limit is set in bytes per second, so 512 KiB/s becomes 524288; widening to 64 bits
    // before multiplying keeps a large setting from overflowing.
    core::download_limiter().set_limit(std::uint64_t{config.download_limit_kib_per_sec} * 1024);
    game_dir_input = core::path_to_text(config.game_dir);
    username_input = config.saved_username.value_or("");
    // These shared records exist from the start, so the view and a cancel request never meet a
    // null pointer before the first task.
    sync_progress = std::make_shared<core::SyncProgress>();
    sync_cancel = std::make_shared<std::atomic<bool>>(false);
    update_progress = std::make_shared<core::UpdateProgress>();
    update_folder_notice();
    // The first status refresh starts as soon as the window is built.
    start_refresh();
}

LauncherApp::~LauncherApp() {
    // Nobody will read what the running tasks bring back: their requests end
    // within about a second, and m_tasks then waits for them.
    m_stopping->store(true);
    sync_cancel->store(true);
    update_progress->cancel.store(true);
}

std::filesystem::path LauncherApp::game_dir_path() const {
    return core::resolve_game_dir(config.game_dir, base_dir);
}

bool LauncherApp::files_need_sync() const {
    return ui::files_need_sync(game_dir_path(), server_status, installed_version);
}

void LauncherApp::update() {
    // Drain until empty, so a message that arrives while others are handled is
    // still handled before this frame is drawn.
    for (auto batch = m_task_channel.second.drain(); !batch.empty(); batch = m_task_channel.second.drain())
        for (auto& message : batch)
            std::visit([this](auto&& m) { handle(std::move(m)); }, std::move(message));
    reconnect_if_due();
    // After the news list changes, one more frame is forced right away, so the new list is drawn
    // without waiting for input.
    if (m_news_settle_frames > 0) {
        --m_news_settle_frames;
        m_window->request_repaint_after(std::chrono::milliseconds{0});
    }
    // While a task that shows progress runs, the window redraws at a fixed interval even without
    // input, so the progress display keeps moving.
    if (sync_busy || auth_busy || play_busy || self_update_busy)
        m_window->request_repaint_after(busy_repaint_interval);
}

void LauncherApp::reconnect_if_due() {
    // `m_reconnect` answers only after failed refreshes: no value means no retry is planned, zero
    // or less means the pause has passed.
    auto wait = m_reconnect.wait(m_environment.clock());
    if (!wait || refresh_busy)
        return;  // a running refresh wakes the window with its own message
    if (*wait > std::chrono::milliseconds{0}) {
        // The window sleeps without input; this wakes it when the pause is over.
        m_window->request_repaint_after(*wait);
        return;
    }
    // A self-update in progress holds back the retry; the periodic busy repaint calls this again
    // later.
    if (!reconnect_may_start(refresh_busy, self_update_busy))
        return;  // the busy repaint brings the next look
    spdlog::info("status refresh: asking {} again by itself (try {} after a failure)", config.server_url,
                 m_reconnect.failures() + 1);
    start_refresh();
}

bool LauncherApp::wait_for_message(std::chrono::steady_clock::time_point deadline) const {
    return m_task_channel.second.wait_until(deadline);
}

void LauncherApp::spawn(std::function<TaskMessage()> work) {
    // The result is sent before the window is woken, so the frame this wake-up causes already
    // finds the message in the channel.
    m_tasks.start([work = std::move(work), sender = m_task_channel.first, window = m_window] {
        sender.send(work());
        window->request_repaint();
    });
}

// A failed save is only logged, and the in-memory settings keep their values; callers choose which
// copy is written, for example one without the token.
void LauncherApp::save_config_quietly(const core::LauncherConfig& record, const char* reason) {
    if (auto saved = core::save_config(record, config_path); saved)
        spdlog::info("settings saved ({}) to {}", reason, core::path_to_text(config_path));
    else
        spdlog::warn("settings not saved ({}) to {}: {}", reason, core::path_to_text(config_path),
                     saved.error().display());
}

void LauncherApp::update_folder_notice() {
    const auto game_dir = game_dir_path();
    std::vector<std::string> warnings;
    // Each warning about the folders is turned into its text; `ui::folder_notice` then picks what
    // to show, using the key of the notice the user already closed.
    for (auto warning : core::folder_warnings(folders, game_dir))
        warnings.push_back(core::folder_warning_text(warning, folders, game_dir));
    folder_notice = ui::folder_notice(warnings, config.folder_notice_seen);
}

void LauncherApp::close_folder_notice() {
    if (!folder_notice)
        return;
    // Remembering the closed notice's key keeps the same notice from coming back on the next
    // start.
    config.folder_notice_seen = folder_notice_key(*folder_notice);
    folder_notice.reset();
    // A copy is saved so that a token held only for this session is not written when the user did
    // not ask to be remembered.
    auto record = config;
    if (!config.remember_login)
        record.saved_token.reset();
    save_config_quietly(record, "folder notice closed");
}

// ---- starting tasks -------------------------------------------------------

void LauncherApp::start_refresh() {
    // Only one refresh runs at a time; the flag is cleared when its `RefreshDone` is handled.
    if (refresh_busy)
        return;
    refresh_busy = true;
    // The task captures copies of the URL, token and digest, so changes made in the window while
    // it runs do not affect it.
    spawn([url = config.server_url, token = config.saved_token, local = local_launcher_sha256,
           timeouts = m_environment.timeouts, stopping = m_stopping]() -> TaskMessage {
        auto client = core::ApiClient::create(url, timeouts, stopping.get());
        RefreshDone done;
        // Every request is made whatever became of the ones before it.
        if (auto status = core::fetch_status(client))
            done.status = std::move(*status);
        else
            done.status = status_failed(status.error());
        if (auto news = core::fetch_news(client))
            done.news = std::move(news->items);
        else
            done.news = news.error().display();
        // The launcher-update check takes this build's digest; when no digest was read, the
        // captured value is empty.
        done.launcher_update = core::check_launcher_update(client, local);
        // The account is looked up only with a stored token; otherwise the result stays as not
        // asked.
        if (token) {
            if (auto account = core::fetch_account(client, *token))
                done.account = AccountFound{std::move(*account)};
            else
                done.account = AccountFailed{account.error().display()};
        }
        return done;
    });
}

void LauncherApp::check_updates() {
    // Clearing the flag lets a manual check start an automatic self-update again, even after one
    // already failed in this run.
    self_update_attempted = false;
    start_refresh();
}

void LauncherApp::start_sync(bool play_after) {
    switch (sync_request(sync_busy, self_update_busy, game.running())) {
        case SyncRequest::Ignored:
            return;
        case SyncRequest::GameRunning:
            // The game has to be closed before its files change; the status line tells the user
            // instead of starting a run.
            play_status = close_game_first_text;
            play_status_detail.reset();
            spdlog::info("repair or update refused: the game (process {}) still runs", game.pid());
            return;
        case SyncRequest::Start:
            break;
    }
    sync_busy = true;
    play_status.reset();
    play_status_detail.reset();
    // The previous record stays alive with whichever task still holds it.
    sync_progress = std::make_shared<core::SyncProgress>();
    // The phase starts at fetching the manifest, so a run that fails before moving on is logged as
    // stopped before verifying.
    sync_progress->phase = core::SyncPhase::FetchingManifest;
    sync_cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> version;
    if (server_status)
        version = server_status->version;
    // This start time gives the elapsed time in the end record of a failed or cancelled run.
    m_sync_started = std::chrono::steady_clock::now();
    spdlog::info("{}", sync_start_record(config.server_url, game_dir_path(), version, play_after));
    // The version passed is the server's reported version, or none when no status has arrived yet.
    spawn([url = config.server_url, dir = game_dir_path(), version, progress = sync_progress,
           cancel = sync_cancel, play_after, timeouts = m_environment.timeouts,
           trust = release_trust_here()]() -> TaskMessage {
        auto outcome =
            core::run_sync(url, dir, version, progress, cancel, core::sync_task_workers, timeouts, trust);
        SyncFinished finished;
        // The task flattens the outcome into a summary or a display text; the version and the
        // refused-release flag are passed on either way.
        if (outcome.result)
            finished.result = *outcome.result;
        else
            finished.result = outcome.result.error().display();
        finished.version = std::move(outcome.version);
        finished.play_after = play_after;
        finished.release_refused = outcome.release_refused;
        return finished;
    });
}

void LauncherApp::cancel_sync() {
    if (sync_busy)
        sync_cancel->store(true);
}

// The built-in trust with its state file placed in the launcher's base folder; each sync task gets
// its own copy.
core::ReleaseTrust LauncherApp::release_trust_here() const {
    core::ReleaseTrust trust = m_environment.release_trust;
    trust.state_file = base_dir / core::release_state_file_name;
    return trust;
}

void LauncherApp::start_play() {
    if (play_busy || self_update_busy)
        return;
    // Playing needs a stored token; without one only a hint is shown and nothing is started.
    if (!config.saved_token) {
        account_message = "Sign in or create an account to play.";
        return;
    }
    if (files_need_sync()) {
        // When files are missing or outdated, a sync runs first with play requested; its
        // `SyncFinished` handler then calls `start_play` again.
        start_sync(true);
        return;
    }
    (void)core::write_display_tweaks(game_dir_path(), display_tweaks);
    // The display tweaks are written before the session request; a failed write does not stop the
    // start.
    play_busy = true;
    spdlog::info("game start: asking {} for a game session, client in {}", config.server_url,
                 core::path_to_text(game_dir_path()));
    // The task gets a copy of the whole settings record as well as the token, so later edits in
    // the window do not reach it.
    spawn([url = config.server_url, token = *config.saved_token, dir = game_dir_path(), settings = config,
           timeouts = m_environment.timeouts]() -> TaskMessage {
        auto outcome = core::run_play(url, token, dir, settings, timeouts);
        return PlayFinished{std::move(outcome.text), outcome.is_error, std::move(outcome.game)};
    });
}

void LauncherApp::start_self_update(const std::optional<std::string>& expected_sha256) {
    if (self_update_busy)
        return;
    // Said plainly before anything is downloaded that could not be put in place.
    if (!folders.launcher_dir_writable) {
        self_update_attempted = true;
        self_update_error = core::unwritable_launcher_folder_text;
        spdlog::warn("self-update not started: the launcher's folder {} cannot be written",
                     core::path_to_text(folders.launcher_dir));
        return;
    }
    auto exe = m_environment.executable_path();
    if (!exe) {
        // A missing executable path does not mark an attempt, so a later refresh may try again.
        self_update_error = "Cannot locate running launcher path.";
        spdlog::warn("self-update not started: {}", exe.error().display());
        return;
    }
    spdlog::info("self-update: replacing {} with the build from {} (expected SHA-256 {})",
                 core::path_to_text(*exe), config.server_url, expected_sha256.value_or("none"));
    self_update_busy = true;
    self_update_attempted = true;
    self_update_error.reset();
    // A new progress record for each attempt, so the view never shows an earlier attempt's
    // figures.
    update_progress = std::make_shared<core::UpdateProgress>();
    // Without an expected digest the task is given an empty string; the startup arguments are
    // passed on so the new build starts the way this one did.
    spawn([url = config.server_url, exe = *exe, expected = expected_sha256.value_or(""), args = startup_args,
           progress = update_progress, ops = m_environment.update_ops,
           timeouts = m_environment.timeouts]() -> TaskMessage {
        auto outcome = core::run_self_update(url, exe, expected, args, *progress, ops, timeouts);
        if (outcome.applied)
            return SelfUpdateApplied{};
        return SelfUpdateFailed{std::move(outcome.error_text)};
    });
}

void LauncherApp::start_auth() {
    if (auth_busy)
        return;
    // Credentials are checked locally first; the error text goes straight to the account panel and
    // no request is made.
    auto checked = core::validate_credentials(username_input, password_input);
    if (!checked) {
        account_message = checked.error();
        return;
    }
    auth_busy = true;
    account_message.reset();
    account_notice.reset();
    // The task uses the validated username but the password as typed; the mode is captured, so
    // switching between sign-in and registration meanwhile does not change this request.
    spawn([url = config.server_url, username = *checked, password = password_input,
           registering = register_mode, timeouts = m_environment.timeouts,
           stopping = m_stopping]() -> TaskMessage {
        auto client = core::ApiClient::create(url, timeouts, stopping.get());
        auto result = registering ? core::register_account(client, username, password)
                                  : core::sign_in(client, username, password);
        if (!result)
            return AuthFailed{result.error().display()};
        return AuthSucceeded{std::move(*result), registering};
    });
}

void LauncherApp::start_sign_out() {
    // The token is moved out and forgotten, and the settings are saved, before any request, so the
    // launcher is signed out even if the server never answers.
    std::optional<std::string> token = std::move(config.saved_token);
    config.saved_token.reset();
    account.reset();
    account_notice.reset();
    save_config_quietly(config, "signed out");
    spdlog::info("signed out");
    if (!token)
        return;
    // Without a token there is nothing to revoke and no task is started; with one, the task always
    // reports `SignedOut` whatever the server says.
    spawn([url = config.server_url, token = *token, timeouts = m_environment.timeouts,
           stopping = m_stopping]() -> TaskMessage {
        auto client = core::ApiClient::create(url, timeouts, stopping.get());
        (void)core::sign_out(client, token);  // the local sign-out already happened
        return SignedOut{};
    });
}

void LauncherApp::save_settings() {
    // The field keeps the text as typed; the setting gets it without blanks.
    config.game_dir = core::path_from_utf8(core::trim(game_dir_input));
    // The list's percent setting is made to follow the main percent setting whenever the settings
    // are saved.
    display_tweaks.percent_list_one_decimal = display_tweaks.percent_one_decimal;
    // Downloads under way slow down or speed up within a fraction of a second.
    core::download_limiter().set_limit(std::uint64_t{config.download_limit_kib_per_sec} * 1024);
    auto saved = core::save_config(config, config_path);
    auto game_dir = game_dir_path();
    // patches.ini is written even when the settings file could not be.
    auto written = core::write_display_tweaks(game_dir, display_tweaks);
    // A new game folder may be one worth a warning.
    const auto notice_before = folder_notice;
    // The notice is recomputed for the new folder; it is logged only when a notice is shown and it
    // differs from the one before.
    update_folder_notice();
    if (folder_notice && folder_notice != notice_before)
        spdlog::warn("folder notice: {}", *folder_notice);
    if (saved && written) {
        // The installed version is read again, because the game folder may have changed.
        installed_version = core::read_installed_version(game_dir);
        settings_message = "Settings saved.";
        spdlog::info("settings saved to {} and {}", core::path_to_text(config_path),
                     core::path_to_text(game_dir / "patches.ini"));
        return;
    }
    // When both writes fail, the settings file's error is the one reported and logged.
    const auto& error = saved ? written.error() : saved.error();
    settings_message = "Could not save: " + error.display();
    spdlog::warn("settings not saved ({}): {}",
                 core::path_to_text(saved ? game_dir / "patches.ini" : config_path), error.display());
}

std::filesystem::path LauncherApp::log_file_path() const {
    return core::log_file_path(base_dir);
}

void LauncherApp::open_log_folder() {
    // Always our own folder beside the settings, never a path from the server.
    const auto folder = log_file_path().parent_path();
    if (auto shown = m_environment.open_folder(folder); !shown) {
        log_folder_message = "Could not open the folder: " + shown.error().display();
        spdlog::warn("log folder {} not shown: {}", core::path_to_text(folder), shown.error().display());
        return;
    }
    log_folder_message.reset();
    spdlog::info("log folder {} shown", core::path_to_text(folder));
}

// ---- messages -------------------------------------------------------------

void LauncherApp::handle(RefreshDone&& m) {
    refresh_busy = false;
    // Everything the refresh brought is logged before any of it changes the window's state.
    write_log(refresh_records(config.server_url, m));
    std::visit(core::Overloaded{[this](core::ServerStatus& s) {
                                    server_status = std::move(s);
                                    status_error.reset();
                                },
                                [this](StatusFailed& failed) {
                                    server_status.reset();
                                    status_error = std::move(failed.error);
                                    status_failure = failed.kind;
                                }},
               m.status);
    // This must follow the status update, because it decides between success and a new retry pause
    // from `server_status`.
    note_reconnect();
    // A failed news request keeps the old list.
    if (auto* items = std::get_if<std::vector<core::NewsItem>>(&m.news))
        replace_news(std::move(*items));
    // The update offer is replaced on every refresh, so a failed check clears the earlier one.
    launcher_update = std::move(m.launcher_update);
    // An automatic self-update needs an offered build with a known digest and the setting enabled,
    // and runs at most once until `check_updates` or a startup reset clears the attempted flag.
    if (launcher_update && launcher_update->update_available && launcher_update->remote_sha256 &&
        config.auto_update_launcher && !self_update_attempted)
        start_self_update(launcher_update->remote_sha256);
    std::visit(core::Overloaded{[](AccountNotAsked&) {},
                                [this](AccountFound& found) { account = std::move(found.account); },
                                [this](AccountFailed&) {
                                    // Any failure of the lookup, the server being down included,
                                    // forgets the stored sign-in.
                                    account.reset();
                                    // Dropping the token here is also saved, so the next start
                                    // does not try the old sign-in again.
                                    config.saved_token.reset();
                                    save_config_quietly(config, "stored sign-in dropped");
                                }},
               m.account);
}

void LauncherApp::note_reconnect() {
    // A refresh that got a status resets the retry state; any other outcome counts one more
    // failure and starts a new pause.
    if (server_status) {
        m_reconnect.succeeded();
        return;
    }
    m_reconnect.failed(m_environment.clock());
    // The pause is logged in whole seconds; the division drops any fraction.
    spdlog::info("status refresh: the server will be asked again in {} s without a click",
                 reconnect_pause(m_reconnect.failures()).count() / 1000);
}

void LauncherApp::replace_news(std::vector<core::NewsItem> items) {
    // An unchanged list leaves the generation and scroll state alone.
    if (items == news)
        return;  // the same list again keeps the reader's place
    news = std::move(items);
    // The generation counter tells the view that the list changed; the settle frame forces one
    // immediate redraw.
    ++news_generation;
    m_news_settle_frames = 1;
}

void LauncherApp::handle(AuthSucceeded&& m) {
    auth_busy = false;
    account_message.reset();
    password_input.clear();
    // The token is kept in memory for this session even when login is not remembered; only the
    // saved copy leaves it out.
    config.saved_username = m.auth.username;
    config.saved_token = m.auth.token;
    spdlog::info("{} as {}", m.registered ? "registered and signed in" : "signed in", m.auth.username);
    if (config.remember_login) {
        save_config_quietly(config, "signed in");
    } else {
        auto without_token = config;
        without_token.saved_token.reset();
        save_config_quietly(without_token, "signed in, not remembered");
    }
    if (m.registered)
        account_notice = "Account created! Signed in as " + m.auth.username + ".";
    else
        account_notice.reset();
    // The account is filled from the sign-in answer at once, and a later refresh with an account
    // lookup replaces it.
    account = core::AccountInfo{m.auth.account_id, m.auth.username, 0, false};
}

void LauncherApp::handle(AuthFailed&& m) {
    auth_busy = false;
    // The label follows the current mode, which the user may have switched while the request ran.
    spdlog::warn("{} failed: {}", register_mode ? "registration" : "sign-in", m.error);
    account_message = std::move(m.error);
}

void LauncherApp::handle(SignedOut&&) {
    // The token was already dropped locally in `start_sign_out`; this clears the account again
    // once the server request has ended.
    account.reset();
}

void LauncherApp::handle(SyncFinished&& m) {
    // The progress record read here is the one this run was given, because `start_sync` cannot
    // replace it while `sync_busy` is set.
    sync_busy = false;
    // The run has ended: its progress record no longer changes.
    write_log(
        {sync_end_record(m, snapshot(*sync_progress), std::chrono::steady_clock::now() - m_sync_started)});
    // On failure the status line and its detail come from `sync_failure_text`, and neither the
    // installed version nor a queued play is changed.
    if (auto* error = std::get_if<std::string>(&m.result)) {
        auto text = sync_failure_text(*error, m.release_refused);
        play_status = std::move(text.line);
        play_status_detail = std::move(text.detail);
        if (m.release_refused)
            spdlog::warn("the server's release was refused, the game folder is unchanged: {}", *error);
        return;
    }
    const auto& summary = std::get<core::SyncSummary>(m.result);
    // The installed version changes only when the run reported one.
    if (m.version)
        installed_version = std::move(m.version);
    play_status = ready_status_text(summary);
    play_status_detail.reset();
    // The tweaks are read again because the sync may have replaced the files that hold them.
    display_tweaks = core::read_display_tweaks(game_dir_path());
    // A sync started by `start_play` continues into the game here, and `start_play` checks the
    // flags and files once more.
    if (m.play_after)
        start_play();
}

void LauncherApp::handle(SelfUpdateApplied&&) {
    // The flag is cleared even though the window is about to close.
    self_update_busy = false;
    spdlog::info("self-update: the new build is in place and started; this launcher closes");
    // The new launcher is already running; closing the window ends this process.
    m_window->request_close();
}

void LauncherApp::handle(SelfUpdateFailed&& m) {
    self_update_busy = false;
    spdlog::warn("self-update failed: {}", m.error);
    self_update_error = std::move(m.error);
}

void LauncherApp::handle(PlayFinished&& m) {
    play_busy = false;
    // A failed start keeps the previously tracked game, so a running game still blocks a sync.
    if (!m.is_error)
        game = std::move(m.game);
    if (m.is_error)
        spdlog::warn("game start failed: {}", m.text);
    else
        spdlog::info("game start: {}", m.text);
    // Errors carry a prefix in the status line; on success the task's text is shown as it is.
    play_status = m.is_error ? "Launch error: " + m.text : std::move(m.text);
    play_status_detail.reset();
}

}  // namespace ui
