/*
 * Turns launcher state into the strings, button labels, progress fractions and banner choices the
 * window draws, mostly as free functions over plain inputs. The overloads that take a
 * `LauncherApp` near the end only gather its fields, including atomic progress counters read
 * through `snapshot`, into `DockInputs` or `PlayInputs`, then call the plain versions.
 * `game_files_state` is worked out once and handed to both the dock and the play button so they
 * judge the install the same way. `visit_window_texts` walks every string the window may show and
 * hands each one to a caller's callback.
 */
#include "ui/view_model.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/base/text.hpp"
#include "core/launch/launch.hpp"
#include "core/platform/sha256.hpp"
#include "core/server/server_page.hpp"
#include "core/settings/config.hpp"
#include "ui/app.hpp"

namespace ui {

namespace {

// `snprintf` returns the length it wanted to write, or a negative number on error; the clamp turns
// an error into an empty string and keeps at most 255 bytes of a longer result, since the last
// byte of the buffer holds the terminator.
std::string format(const char* pattern, auto... values) {
    char buffer[256];
    int n = std::snprintf(buffer, sizeof buffer, pattern, values...);
    return std::string(buffer, static_cast<std::size_t>(std::clamp(n, 0, int(sizeof buffer) - 1)));
}

// Binary megabytes: 1048576 bytes give 1.0, and 5242880 bytes give 5.0.
double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1048576.0;
}

}  // namespace

std::string footer_version_text() {
    return std::string("Auto-Updating Launcher v") + core::launcher_version;
}

namespace {

// The server's status word when it says something other than that all is well.
std::optional<std::string> unusual_status_word(const core::ServerStatus& status) {
    // Runs of white space are collapsed first, so a status like " online " still counts as all is
    // well. The comparison ignores ASCII case.
    const std::string word = core::decode_utf8_lossy(core::collapse_white_space(status.status));
    if (word.empty() || core::iequals_ascii(word, "online") || core::iequals_ascii(word, "ok"))
        return std::nullopt;
    constexpr std::size_t longest = 24;  // the header has room for a word, not a sentence
    std::string_view cut = core::first_scalars(word, longest);
    // The word is cut to 24 scalars and upper-cased, with an ellipsis only when something was cut.
    // For example, "maintenance" becomes "MAINTENANCE".
    return core::to_upper_full(cut) + (cut.size() < word.size() ? "…" : "");
}

}  // namespace

// With no status, the text says whether a check is still running or the server is taken to be
// offline. Otherwise it reads, for example, "ONLINE  •  42 online  •  " followed by the version,
// with the unusual word shown in place of ONLINE.
std::string server_status_text(const std::optional<core::ServerStatus>& status, bool refresh_busy) {
    if (!status)
        return refresh_busy ? "Connecting to server..." : "OFFLINE";
    std::string word = unusual_status_word(*status).value_or("ONLINE");
    return word + "  •  " + std::to_string(status->players_online) + " online  •  " + status->version;
}

// This matches `server_status_text`: red when no status is known, amber when the header shows an
// unusual word, and green otherwise.
Orb status_orb(const std::optional<core::ServerStatus>& status) {
    if (!status)
        return Orb::Red;
    return unusual_status_word(*status) ? Orb::Amber : Orb::Green;
}

const char* refresh_button_label(bool refresh_busy) {
    return refresh_busy ? "Checking..." : "Check Updates";
}

// Both tasks block a new check, so a refresh never starts while either one runs.
bool refresh_button_enabled(bool refresh_busy, bool self_update_busy) {
    return !refresh_busy && !self_update_busy;
}

std::string news_category_text(std::string_view category) {
    return core::to_upper_full(category);
}

// A blank or white-space-only date gives nothing, so the bullet never stands alone. Otherwise the
// date is kept untrimmed.
std::string news_date_text(std::string_view date) {
    if (core::trim(date).empty())
        return {};
    return "•  " + std::string(date);
}

const char* auth_explanation(bool register_mode) {
    return register_mode ? "Choose any username & password — no email or key needed."
                         : "Sign in with your account username and password.";
}

// The busy label wins over the mode label, so a submit that is in flight always shows its progress
// wording.
const char* submit_label(bool auth_busy, bool register_mode) {
    if (auth_busy)
        return register_mode ? "CREATING ACCOUNT..." : "SIGNING IN...";
    return register_mode ? "CREATE ACCOUNT & SIGN IN" : "SIGN IN";
}

std::string account_line(std::int64_t account_id) {
    return "Account #" + std::to_string(account_id) + "  •  Ready to enter Meriath";
}

// These are the same texts as `server_box_parts`, but joined into two fixed lines.
std::array<std::string, 2> server_box_lines(const core::ServerStatus& s) {
    return {"Game " + s.game_host + ":" + std::to_string(s.game_port) + "  •  Chat " + s.chat_host + ":" +
                std::to_string(s.chat_port),
            "Instance " + s.instance_id + "  •  Client " + s.version};
}

// These are the pieces of the two lines, meant to be rejoined by `pack_parts` to fit the box
// width.
std::array<std::vector<std::string>, 2> server_box_parts(const core::ServerStatus& s) {
    return {std::vector<std::string>{"Game " + s.game_host + ":" + std::to_string(s.game_port),
                                     "Chat " + s.chat_host + ":" + std::to_string(s.chat_port)},
            std::vector<std::string>{"Instance " + s.instance_id, "Client " + s.version}};
}

// Greedy packing: each part is added to the last line with the separator when the measured result
// fits `width`, and otherwise starts a new line. A part wider than `width` on its own still gets a
// whole line and is never split. No parts give no lines.
std::vector<std::string> pack_parts(const std::vector<std::string>& parts, std::string_view separator,
                                    float width, const std::function<float(std::string_view)>& measure) {
    std::vector<std::string> lines;
    for (const auto& part : parts) {
        if (!lines.empty()) {
            std::string joined = lines.back() + std::string(separator) + part;
            if (measure(joined) <= width) {
                lines.back() = std::move(joined);
                continue;
            }
        }
        lines.push_back(part);
    }
    return lines;
}

// Each counter is loaded on its own, so the values can come from slightly different moments. Users
// of the snapshot clamp their fractions to 1 for that reason.
SyncSnapshot snapshot(const core::SyncProgress& p) {
    SyncSnapshot s;
    s.phase = p.phase.load();
    s.total_files = p.total_files.load();
    s.verified_files = p.verified_files.load();
    s.files_to_download = p.files_to_download.load();
    s.files_downloaded = p.files_downloaded.load();
    s.bytes_to_download = p.bytes_to_download.load();
    s.bytes_downloaded = p.bytes_downloaded.load();
    s.bytes_per_second = p.bytes_per_second.load();
    s.current_file = p.current_file();
    s.last_error = p.last_error();
    return s;
}

DockStatus dock_status(const DockInputs& in) {
    using core::SyncPhase;
    // A running self-update takes over the dock, whatever the game sync is doing.
    if (in.self_update_busy) {
        if (in.update_total > 0) {
            // The fraction is capped at 1, so a download that overruns its announced total still
            // shows 100%.
            double fraction = std::min(1.0, static_cast<double>(in.update_downloaded) / in.update_total);
            return {format("Updating launcher automatically — %.1f / %.1f MB (%.0f%%)",
                           megabytes(in.update_downloaded), megabytes(in.update_total), 100.0 * fraction),
                    static_cast<float>(fraction)};
        }
        // With no known total, the bar sits at a fixed 0.45 and only the megabytes already
        // downloaded are shown.
        return {format("Updating launcher automatically — %.1f MB", megabytes(in.update_downloaded)), 0.45f};
    }
    const SyncSnapshot& s = in.sync;
    switch (s.phase) {
        case SyncPhase::FetchingManifest:
            return {"Fetching game manifest from server...", 0.08f};
        case SyncPhase::Verifying: {
            // A floor of 1 avoids dividing by zero. Before the total is known, the text reads
            // "(0/1)".
            std::uint64_t total = std::max<std::uint64_t>(1, s.total_files);
            return {"Verifying game files (" + std::to_string(s.verified_files) + "/" +
                        std::to_string(total) + ")...",
                    static_cast<float>(std::min(1.0, static_cast<double>(s.verified_files) / total))};
        }
        case SyncPhase::Downloading: {
            // Here too a floor of 1 guards the division. The name of the current file is appended
            // after the dash.
            std::uint64_t to_download = std::max<std::uint64_t>(1, s.bytes_to_download);
            return {
                format("Downloading %llu/%llu (%.1f/%.1f MB @ %.1f MB/s) — ",
                       static_cast<unsigned long long>(s.files_downloaded),
                       static_cast<unsigned long long>(s.files_to_download), megabytes(s.bytes_downloaded),
                       megabytes(to_download), megabytes(s.bytes_per_second)) +
                    s.current_file,
                static_cast<float>(std::min(1.0, static_cast<double>(s.bytes_downloaded) / to_download))};
        }
        case SyncPhase::Done:
            // Check Updates may since have found a newer release: the line must not deny
            // it. (A manifest without the client leaves none to find: that is no update.)
            if (!in.sync_busy && in.client_installed && in.files_need_sync)
                return {"New game update available — click PLAY to update automatically.", 0.65f};
            return {"Game files verified and up to date.", 1.0f};
        case SyncPhase::Cancelled:
            return {"Download paused by user.", 0.0f};
        case SyncPhase::Failed:
            return {"Error: " + s.last_error.value_or("unknown error"), 0.0f};
        // An idle sync falls through to the install checks below, which pick the line from the
        // state of the files.
        case SyncPhase::Idle:
            break;
    }
    if (!in.client_installed)
        return {"Game files not installed yet — click PLAY to download automatically.", 0.0f};
    if (in.files_need_sync)
        return {"New game update available — click PLAY to update automatically.", 0.65f};
    return {"Ready to play — client files verified.", 1.0f};
}

// Whole units only: 125 gives "2 min 5 s", and 3725 gives "1 h 2 min", dropping the 5 seconds.
std::string time_left_text(std::uint64_t seconds) {
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

std::optional<std::string> progress_tooltip_text(const SyncSnapshot& s) {
    if (s.phase != core::SyncPhase::Downloading)
        return std::nullopt;
    // The clamps keep the percentage at or below 100 and keep `total - done` below from wrapping
    // around.
    const std::uint64_t total = std::max<std::uint64_t>(1, s.bytes_to_download);
    const std::uint64_t done = std::min(s.bytes_downloaded, total);
    // Flooring keeps 99.6% showing as "99%" until the download really ends.
    const double percent = 100.0 * static_cast<double>(done) / static_cast<double>(total);
    std::string text =
        format("%.0f%% done — %.1f of %.1f MB — ", std::floor(percent), megabytes(done), megabytes(total));
    if (s.bytes_per_second == 0)
        return text + "time left not known yet";
    // This is a ceiling division: 1000 bytes left at 300 B/s gives (1000 + 299) / 300 = 4 seconds
    // rather than 3.
    const std::uint64_t left = (total - done + s.bytes_per_second - 1) / s.bytes_per_second;
    return text + "about " + time_left_text(left) + " left";
}

// Checks run in order of priority: busy states first, then sign-in, then the state of the files.
// Only the last three enable the button. The longer labels get 16.5 and the short ones 22, both
// sizes found in `cinzel_sizes`.
PlayButtonState play_button_state(const PlayInputs& in) {
    if (in.self_update_busy)
        return {"UPDATING...", 16.5f, false};
    if (in.play_busy)
        return {"STARTING...", 16.5f, false};
    if (in.sync_busy)
        return {"SYNCING...", 16.5f, false};
    if (!in.signed_in)
        return {"SIGN IN", 22.0f, false};
    if (!in.client_installed)
        return {"INSTALL & PLAY", 16.5f, true};
    if (in.files_need_sync)
        return {"UPDATE & PLAY", 16.5f, true};
    return {"PLAY", 22.0f, true};
}

// While a sync runs, the button turns into Cancel. Otherwise it offers a repair, with its last
// flag cleared during a self-update.
RepairButtonState repair_button_state(bool sync_busy, bool self_update_busy) {
    if (sync_busy)
        return {"Cancel", true, true};
    return {"Repair Files", false, !self_update_busy};
}

Banner choose_banner(const std::optional<std::string>& self_update_error,
                     const std::optional<core::LauncherUpdateInfo>& launcher_update, bool self_update_busy,
                     const std::optional<std::string>& status_error) {
    // A failed self-update outranks everything else. The update offer is hidden while that update
    // is already running.
    if (self_update_error)
        return Banner::SelfUpdateError;
    if (launcher_update && launcher_update->update_available && !self_update_busy)
        return Banner::Update;
    // A server that cannot be reached is worth a line of its own when nothing
    // more urgent is shown: otherwise the player sees only "OFFLINE".
    if (status_error)
        return Banner::StatusError;
    return Banner::None;
}

// Example with status 503: the headline "Service Unavailable" gives "503 Service Unavailable",
// "503 Service Unavailable" stays as it is, and no headline gives just "503".
std::string server_page_text(std::uint16_t status, const std::optional<std::string>& headline) {
    const std::string code = std::to_string(status);
    std::string what = code;
    if (headline)
        // "502 Bad Gateway" already names its code; "Service Unavailable" gets it.
        what = headline->starts_with(code) ? *headline : code + " " + *headline;
    return "The server is having trouble (" + what + ").";
}

StatusFailed status_failed(const core::LauncherError& error) {
    // The message is the body's start, where a page shows what it is.
    const auto* server = std::get_if<core::LauncherError::Server>(&error.value());
    // Only a server error whose body looks like a markup page gets the short wording. Every other
    // error keeps its full display text and its own failure kind.
    if (!server || !core::is_markup_page(std::nullopt, server->message))
        return {error.display(), status_failure_of(error), std::nullopt};
    return {server_page_text(server->status, core::markup_page_headline(server->message)),
            StatusFailure::ServerPage, error.display()};
}

std::string status_error_banner_text(std::string_view server_url, std::string_view status_error,
                                     StatusFailure failure) {
    // The few words already say it all; the address stays in the log.
    if (failure == StatusFailure::ServerPage)
        return core::collapse_white_space(status_error);
    // The heads are indexed by the failure's numeric value. `ServerPage` returns above, so it
    // never indexes this array.
    constexpr const char* heads[] = {"Cannot reach server (", "Server answered with an error (",
                                     "Server answered, but its status could not be read ("};
    return core::collapse_white_space(heads[static_cast<int>(failure)] + std::string(server_url) +
                                      "): " + std::string(status_error));
}

std::string self_update_error_text(std::string_view error) {
    return "Auto-update failed: " + std::string(error);
}

SyncFailureText sync_failure_text(std::string_view error, bool release_refused) {
    if (!release_refused)
        return {"Update paused: " + std::string(error), std::nullopt};
    // When a release was refused, the fixed explanation leads and the raw error moves to a second
    // "Why:" line.
    return {std::string("Update paused: ") + release_refused_text, "Why: " + std::string(error)};
}

std::optional<std::string> folder_notice(const std::vector<std::string>& warnings,
                                         const std::optional<std::string>& seen) {
    std::string notice;
    // Warnings are joined with a blank line between them.
    for (const auto& warning : warnings)
        notice += (notice.empty() ? "" : "\n\n") + warning;
    // A notice the player has already seen has the same key, so it returns only when its text
    // changes. No warnings never give a notice.
    if (notice.empty() || folder_notice_key(notice) == seen)
        return std::nullopt;
    return notice;
}

std::string folder_notice_key(std::string_view notice) {
    // The key is the first 16 hex digits of the text's SHA-256.
    return core::sha256_hex(notice).substr(0, 16);
}

LauncherStatusLines launcher_status_lines(bool auto_update, std::string_view server_url,
                                          const std::filesystem::path& game_dir,
                                          const std::optional<std::string>& local_sha256) {
    LauncherStatusLines lines;
    lines.version_line =
        std::string("Launcher Version: v") + core::launcher_version +
        "   •   Auto-Update: " + (auto_update ? "Enabled (automatic online swap)" : "Manual");
    lines.server_line = "Server: " + std::string(server_url);
    lines.game_dir_line = "Game Directory: " + core::path_to_text(game_dir);
    if (local_sha256)
        lines.sha_line = "Local SHA-256: " + std::string(core::first_scalars(*local_sha256, 24));
    return lines;
}

std::vector<std::string> build_trust_lines(const core::BuildIdentity& identity) {
    return {
        "Build: " + std::to_string(identity.build_number) + "   •   Commit: " + identity.commit,
        "Release Keys: " + core::release_keys_text(identity),
        "Default Server: " + identity.server_origin,
        "Download Origins (default server): " + core::origins_text(identity.download_origins),
        "Extra CA: " + core::extra_ca_text(identity),
    };
}

LogFolderView log_folder_view(const std::filesystem::path& log_file,
                              const std::optional<std::string>& log_file_error,
                              const std::optional<std::string>& open_error) {
    LogFolderView view;
    // The open-folder button is enabled only when the log file was written, since otherwise there
    // is no file to show.
    if (log_file_error) {
        view.line = "Log file: not written (" + *log_file_error + ")";
    } else {
        view.line = "Log file: " + core::path_to_text(log_file);
        view.button_enabled = true;
    }
    view.message = open_error;
    return view;
}

const std::array<Choice, 9> language_choices{{
    {"en", "English"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"es", "Español"},
    {"pl", "Polski"},
    {"ru", "Русский"},
    {"tr", "Türkçe"},
    {"pt", "Português"},
    {"it", "Italiano"},
}};

const std::array<const char*, 5> resolution_choices{"1280x720", "1600x900", "1920x1080", "2560x1440",
                                                    "1024x768"};

// An unknown code is shown as the code itself rather than being dropped.
std::string language_label(std::string_view code) {
    for (const auto& choice : language_choices)
        if (code == choice.code)
            return choice.label;
    return std::string(code);
}

// Limits are in KiB/s, and 0 means unlimited.
const std::array<std::uint32_t, 7> download_limit_choices{0, 1024, 2048, 5120, 10240, 20480, 51200};

std::string download_limit_label(std::uint32_t kib_per_sec) {
    if (kib_per_sec == 0)
        return "Unlimited";
    if (kib_per_sec < 1024)
        return std::to_string(kib_per_sec) + " KB/s";
    // One decimal at most, and none when it would be ".0".
    const std::uint64_t tenths = (static_cast<std::uint64_t>(kib_per_sec) * 10 + 512) / 1024;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0)
        text += "." + std::to_string(tenths % 10);
    return text + " MB/s";
}

GameFilesState game_files_state(const LauncherApp& app) {
    GameFilesState files;
    // Reads the state of the install from disk and the server once, so that `dock_status` and
    // `play_button_state` agree within a frame.
    files.client_installed = client_installed(app.game_dir_path());
    files.files_need_sync = files_need_sync(files.client_installed, app.server_status, app.installed_version);
    return files;
}

DockStatus dock_status(const LauncherApp& app, const GameFilesState& files) {
    DockInputs in;
    in.self_update_busy = app.self_update_busy;
    in.update_downloaded = app.update_progress->downloaded_bytes.load();
    in.update_total = app.update_progress->total_bytes.load();
    in.sync = snapshot(*app.sync_progress);
    in.client_installed = files.client_installed;
    in.files_need_sync = files.files_need_sync;
    in.sync_busy = app.sync_busy;
    return dock_status(in);
}

PlayButtonState play_button_state(const LauncherApp& app, const GameFilesState& files) {
    PlayInputs in;
    in.self_update_busy = app.self_update_busy;
    in.play_busy = app.play_busy;
    in.sync_busy = app.sync_busy;
    in.signed_in = app.account.has_value();
    in.client_installed = files.client_installed;
    in.files_need_sync = files.files_need_sync;
    return play_button_state(in);
}

namespace {

void visit_optional(const std::optional<std::string>& text,
                    const std::function<void(std::string_view)>& visit) {
    if (text)
        visit(*text);
}

}  // namespace

// Hands every text the window may show to `visit`: the server status fields, the news, the
// account, the messages that are present, the inputs and the paths. The password is visited only
// while it is shown.
void visit_window_texts(const LauncherApp& app, const std::function<void(std::string_view)>& visit) {
    if (const auto& s = app.server_status) {
        for (const std::string* text :
             {&s->status, &s->version, &s->game_host, &s->chat_host, &s->instance_id, &s->credits})
            visit(*text);
    }
    for (const auto& item : app.news)
        for (const std::string* text : {&item.date, &item.title, &item.category, &item.body})
            visit(*text);
    if (app.account)
        visit(app.account->username);
    for (const auto* text :
         {&app.status_error, &app.account_message, &app.account_notice, &app.play_status,
          &app.play_status_detail, &app.self_update_error, &app.settings_message, &app.log_file_error,
          &app.log_folder_message, &app.folder_notice, &app.config.saved_username})
        visit_optional(*text, visit);
    visit(app.config.server_url);
    visit(app.game_dir_input);
    visit(app.username_input);
    if (app.show_password)
        visit(app.password_input);
    visit(core::path_to_text(app.game_dir_path()));
    visit(core::path_to_text(app.base_dir));
    visit(core::path_to_text(app.log_file_path()));
    // The sync progress is checked for presence before its current file and last error are read.
    if (app.sync_progress) {
        visit(app.sync_progress->current_file());
        visit_optional(app.sync_progress->last_error(), visit);
    }
}

}  // namespace ui
