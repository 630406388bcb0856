#pragma once

// Where the launcher keeps what it writes (settings, log, release state, the
// default game folder), and the places worth a warning: a launcher folder
// that cannot be written (Program Files without administrator rights), a
// temporary folder (started from inside a ZIP) and a game folder that OneDrive
// synchronises. The decisions are plain functions of the facts start-up
// gathers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace core {

// The launcher's own folder under the user's data folder: one name for the
// settings, the log and the default game folder when the launcher's folder
// cannot be written.
#ifdef _WIN32
inline constexpr const char* user_data_folder_name = "Quorvale Launcher";
#else
inline constexpr const char* user_data_folder_name = "quorvale-launcher";
#endif

// What self-update says when the launcher's folder cannot be written.
inline constexpr const char* unwritable_launcher_folder_text =
    "The launcher's folder cannot be written; move the launcher to a folder of your own (for example "
    "Documents) to receive updates.";

struct FolderFacts {
    std::filesystem::path launcher_dir;  // the executable's folder
    bool launcher_dir_writable = true;   // by a real write probe
    std::optional<std::string> probe_error;
    std::optional<std::filesystem::path> user_data_root;  // %LOCALAPPDATA%, the XDG data home
    std::vector<std::filesystem::path> temporary_dirs;
    std::vector<std::filesystem::path> onedrive_dirs;  // $OneDrive, $OneDriveConsumer, $OneDriveCommercial
    bool ignore_case = false;                          // how the file system compares names
};

// The facts of this system: the write probe of `launcher_dir`, the folders
// the system names, the OneDrive variables.
FolderFacts gather_folder_facts(const std::filesystem::path& launcher_dir);

// The folder of the settings, the log and a relative game folder: the
// launcher's own when it can be written, else the launcher's folder under the
// user's data folder (the launcher's own when the system names none).
std::filesystem::path data_folder(const FolderFacts& facts);

// The settings file read at start: the data folder's, or, when the data folder
// moved and holds none yet, the one beside the launcher (read, never written).
std::filesystem::path settings_to_read(const FolderFacts& facts, bool data_settings_exist,
                                       bool launcher_settings_exist);

enum class FolderWarning { LauncherFolderNotWritable, TemporaryFolder, GameFolderInOneDrive };

std::vector<FolderWarning> folder_warnings(const FolderFacts& facts, const std::filesystem::path& game_dir);

// What the player reads, and what to do about it.
std::string folder_warning_text(FolderWarning warning, const FolderFacts& facts,
                                const std::filesystem::path& game_dir);

// Whether `inner` is `outer` or lies below it, element by element once `.` and
// `..` are resolved; `ignore_case` compares as Windows' file systems do.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer, bool ignore_case);

}  // namespace core
