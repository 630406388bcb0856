#pragma once

// Every decision the panels show — labels, texts, fractions, enabled states —
// as plain functions of values, so tests can call them without a window. The
// panels only lay these out.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/build_identity.hpp"
#include "core/server/api.hpp"
#include "core/sync/sync_progress.hpp"
#include "core/update/update.hpp"
#include "ui/task_message.hpp"

namespace ui {

class LauncherApp;

// ---- fixed texts ------------------------------------------------------------
inline constexpr const char* footer_disclaimer =
    "Quorvale — Free non-commercial private fan project • Full credits to Vantorri GmbH / Thornhollow Online "
    "• Not affiliated with Vantorri GmbH or the Keldmark dev team";
std::string footer_version_text();  // "Auto-Updating Launcher v0.2.0"

// ---- header status block ------------------------------------------------------
// A server that answers with a word other than "online" or "ok" (say "maintenance")
// is shown by its own word in upper case, with the amber orb.
std::string server_status_text(const std::optional<core::ServerStatus>& status, bool refresh_busy);
enum class Orb { Green, Amber, Red };
Orb status_orb(const std::optional<core::ServerStatus>& status);
const char* refresh_button_label(bool refresh_busy);
bool refresh_button_enabled(bool refresh_busy, bool self_update_busy);

// ---- news -------------------------------------------------------------------
// "NEWS" from "news": the category in upper case (full case mapping).
std::string news_category_text(std::string_view category);
std::string news_date_text(std::string_view date);  // "•  {date}"; nothing for no date

// ---- account ----------------------------------------------------------------
const char* auth_explanation(bool register_mode);
const char* submit_label(bool auth_busy, bool register_mode);
std::string account_line(std::int64_t account_id);
std::array<std::string, 2> server_box_lines(const core::ServerStatus& status);
// The same two lines in their parts ("Game host:port", "Chat host:port"; "Instance …",
// "Client …"), so that a narrow box breaks between parts, never inside a host name.
std::array<std::vector<std::string>, 2> server_box_parts(const core::ServerStatus& status);
// Parts joined by `separator` into as few lines of at most `width` as they fit;
// a part wider than `width` alone gets a line of its own (to be cut with "…").
std::vector<std::string> pack_parts(const std::vector<std::string>& parts, std::string_view separator,
                                    float width, const std::function<float(std::string_view)>& measure);

// ---- play dock --------------------------------------------------------------
// The progress record read once, so one frame shows one consistent set of values.
struct SyncSnapshot {
    core::SyncPhase phase = core::SyncPhase::Idle;
    std::uint64_t total_files = 0;
    std::uint64_t verified_files = 0;
    std::uint64_t files_to_download = 0;
    std::uint64_t files_downloaded = 0;
    std::uint64_t bytes_to_download = 0;
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_per_second = 0;
    std::string current_file;
    std::optional<std::string> last_error;
};
SyncSnapshot snapshot(const core::SyncProgress& progress);

struct DockInputs {
    bool self_update_busy = false;
    std::uint64_t update_downloaded = 0;
    std::uint64_t update_total = 0;
    SyncSnapshot sync;
    bool client_installed = false;
    bool files_need_sync = false;
    // A run is under way: its own line stays, even in the instant between its
    // phase reaching Done and the window learning the new version.
    bool sync_busy = false;
};
struct DockStatus {
    std::string line;
    float fraction = 0;
    bool operator==(const DockStatus&) const = default;
};
DockStatus dock_status(const DockInputs& in);

// The progress bar's tooltip while files download: "42% done — 84.0 of 200.0 MB
// — about 1 min 30 s left" (the time from the speed the dock shows); none
// outside the download phase.
std::optional<std::string> progress_tooltip_text(const SyncSnapshot& sync);
// "45 s", "1 min 30 s", "2 h 5 min": a time left, rounded up to the second.
std::string time_left_text(std::uint64_t seconds);

struct PlayInputs {
    bool self_update_busy = false;
    bool play_busy = false;
    bool sync_busy = false;
    bool signed_in = false;
    bool client_installed = false;
    bool files_need_sync = false;
};
struct PlayButtonState {
    std::string_view label = "PLAY";
    float font_size = 22;
    bool enabled = false;
    bool operator==(const PlayButtonState&) const = default;
};
PlayButtonState play_button_state(const PlayInputs& in);

struct RepairButtonState {
    std::string_view label = "Repair Files";
    bool cancel = false;  // the red Cancel look
    bool enabled = true;
    bool operator==(const RepairButtonState&) const = default;
};
RepairButtonState repair_button_state(bool sync_busy, bool self_update_busy);

// ---- banners on the PLAY tab ----------------------------------------------------
enum class Banner { None, SelfUpdateError, Update, StatusError };
Banner choose_banner(const std::optional<std::string>& self_update_error,
                     const std::optional<core::LauncherUpdateInfo>& launcher_update, bool self_update_busy,
                     const std::optional<std::string>& status_error);
// One line: "Cannot reach server ({server_url}): {status_error}" when the server
// did not answer, worded by what happened when it did.
std::string status_error_banner_text(std::string_view server_url, std::string_view status_error,
                                     StatusFailure failure = StatusFailure::NoAnswer);
std::string self_update_error_text(std::string_view error);  // "Auto-update failed: …"
// A page of markup in a few words: "The server is having trouble (502 Bad Gateway)."
// from the status code and the page's headline, if it has one.
std::string server_page_text(std::uint16_t status, const std::optional<std::string>& headline);
// A failed status request as the refresh reports it: the display text, or for a
// page of markup its few words, with the whole page kept for the log.
StatusFailed status_failed(const core::LauncherError& error);

// ---- a synchronisation that failed -------------------------------------------------
// What the PLAY tab says after a failed run: "Update paused: {error}", or for a
// release the launcher refused to trust, plain words (the game is unchanged,
// the operator must act) with the technical reason kept for the tooltip.
inline constexpr const char* release_refused_text =
    "the server's release failed its security check. Your game is unchanged; its operator must publish a "
    "valid one.";
struct SyncFailureText {
    std::string line;                   // the result line
    std::optional<std::string> detail;  // its tooltip, when the line alone is not the whole story
};
SyncFailureText sync_failure_text(std::string_view error, bool release_refused);

// ---- folder notice on the PLAY tab ---------------------------------------------
// The folder warnings as one notice, a paragraph each; none when there are none
// or when the player closed this same notice before (`seen`: its key).
std::optional<std::string> folder_notice(const std::vector<std::string>& warnings,
                                         const std::optional<std::string>& seen);
std::string folder_notice_key(std::string_view notice);

// ---- launcher status block ------------------------------------------------------
struct LauncherStatusLines {
    std::string version_line;
    std::string server_line;
    std::string game_dir_line;
    std::optional<std::string> sha_line;
};
LauncherStatusLines launcher_status_lines(bool auto_update, std::string_view server_url,
                                          const std::filesystem::path& game_dir,
                                          const std::optional<std::string>& local_sha256);

// What the build trusts, under the launcher status: build number and commit,
// release keys, the default server, the download origins and the extra CA.
std::vector<std::string> build_trust_lines(const core::BuildIdentity& identity);

// ---- log file, on the launcher status block ------------------------------------
struct LogFolderView {
    std::string line;  // where the log is, or why it is not written
    std::string_view button_label = "Open Log Folder";
    bool button_enabled = false;         // only a log that is written is worth showing
    std::optional<std::string> message;  // why the folder could not be shown
    bool operator==(const LogFolderView&) const = default;
};
LogFolderView log_folder_view(const std::filesystem::path& log_file,
                              const std::optional<std::string>& log_file_error,
                              const std::optional<std::string>& open_error);

// ---- settings ---------------------------------------------------------------
struct Choice {
    const char* code;
    const char* label;
};
extern const std::array<Choice, 9> language_choices;
extern const std::array<const char*, 5> resolution_choices;
// The label of a listed code, or the code itself.
std::string language_label(std::string_view code);
// The download limits offered, in KiB per second (0: unlimited); a hand-edited
// value in the file shows as itself.
extern const std::array<std::uint32_t, 7> download_limit_choices;
// "Unlimited", "512 KB/s", "2 MB/s", "2.5 MB/s" (MB as the dock counts them: 1024 KiB).
std::string download_limit_label(std::uint32_t kib_per_sec);

// What the dock and the PLAY button need from the game folder: looked up once
// per frame, as each look is a file-system call.
struct GameFilesState {
    bool client_installed = false;
    bool files_need_sync = false;
};
GameFilesState game_files_state(const LauncherApp& app);

// The same decisions read from the application state.
DockStatus dock_status(const LauncherApp& app, const GameFilesState& files);

// ---- fonts ------------------------------------------------------------------
// Every text the window may show that comes from outside the program: the
// server's status, news and messages, errors, the folders and the settings
// values (also while typed). Their characters decide which system fonts are baked.
void visit_window_texts(const LauncherApp& app, const std::function<void(std::string_view)>& visit);
PlayButtonState play_button_state(const LauncherApp& app, const GameFilesState& files);

}  // namespace ui
