/*
 * Decides where the launcher's files live and which folder warnings to show. gather_folder_facts
 * asks the platform once for the write probe, the user data root, the temporary folders and the
 * OneDrive variables. Every other function here works only from those facts and does not look at
 * the disk again. path_is_within compares normalised path elements; it serves the temporary-folder
 * and OneDrive checks and the message for an unwritable folder.
 */
#include "core/settings/launcher_folders.hpp"

#include <algorithm>

#include "core/base/text.hpp"
#include "core/platform/platform.hpp"
#include "core/settings/config.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> elements(const fs::path& path, bool ignore_case) {
    std::vector<std::string> out;
    // lexically_normal resolves "." and ".." without touching the disk, so "/a/b/../c/" gives "/",
    // "a", "c", and links are not followed.
    for (const auto& part : path.lexically_normal()) {
        std::string text = path_to_text(part);
        if (text.empty())
            continue;  // what a trailing separator leaves
        out.push_back(ignore_case ? to_upper_full(text) : std::move(text));
    }
    return out;
}

bool within_any(const fs::path& inner, const std::vector<fs::path>& outers, bool ignore_case) {
    return std::any_of(outers.begin(), outers.end(),
                       [&](const fs::path& outer) { return path_is_within(inner, outer, ignore_case); });
}

}  // namespace

bool path_is_within(const fs::path& inner, const fs::path& outer, bool ignore_case) {
    const auto in = elements(inner, ignore_case);
    const auto out = elements(outer, ignore_case);
    // Whole elements are compared, so "/games2" is not within "/games"; an empty outer contains
    // nothing.
    return !out.empty() && out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

FolderFacts gather_folder_facts(const fs::path& launcher_dir) {
    FolderFacts facts;
    facts.launcher_dir = launcher_dir;
    if (auto probed = platform::probe_folder_writable(launcher_dir); !probed) {
        facts.launcher_dir_writable = false;
        facts.probe_error = probed.error().display();
    }
    facts.user_data_root = platform::user_data_root();
    facts.temporary_dirs = platform::temporary_folders();
    // Only absolute values are kept, so a relative variable never makes a folder count as inside
    // OneDrive.
    for (const char* name : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
        if (auto dir = platform::environment_path(name); dir && dir->is_absolute())
            facts.onedrive_dirs.push_back(*dir);
#ifdef _WIN32
    facts.ignore_case = true;
#endif
    return facts;
}

fs::path data_folder(const FolderFacts& facts) {
    // Without a user data root, the launcher's folder is kept even when it cannot be written.
    if (facts.launcher_dir_writable || !facts.user_data_root)
        return facts.launcher_dir;
    return *facts.user_data_root / user_data_folder_name;
}

fs::path settings_to_read(const FolderFacts& facts, bool data_settings_exist, bool launcher_settings_exist) {
    const fs::path data = data_folder(facts);
    // The launcher's file is read only when the data folder differs, holds no settings yet, and
    // the launcher's folder has a settings file. Otherwise the data folder's path is returned even
    // if no file exists there.
    if (data_settings_exist || data == facts.launcher_dir || !launcher_settings_exist)
        return data / config_file_name;
    // The first start after the folder became read-only keeps the player's settings.
    return facts.launcher_dir / config_file_name;
}

std::vector<FolderWarning> folder_warnings(const FolderFacts& facts, const fs::path& game_dir) {
    std::vector<FolderWarning> warnings;
    if (!facts.launcher_dir_writable)
        warnings.push_back(FolderWarning::LauncherFolderNotWritable);
    // The temporary check looks at the launcher's folder; the OneDrive check looks at the game
    // folder.
    if (within_any(facts.launcher_dir, facts.temporary_dirs, facts.ignore_case))
        warnings.push_back(FolderWarning::TemporaryFolder);
    if (within_any(game_dir, facts.onedrive_dirs, facts.ignore_case))
        warnings.push_back(FolderWarning::GameFolderInOneDrive);
    return warnings;
}

std::string folder_warning_text(FolderWarning warning, const FolderFacts& facts, const fs::path& game_dir) {
    switch (warning) {
        case FolderWarning::LauncherFolderNotWritable: {
            const fs::path data = data_folder(facts);
            // With no other folder to write to, settings cannot be saved at all.
            if (data == facts.launcher_dir)
                return "The launcher's folder cannot be written, so settings cannot be saved. Move the "
                       "launcher "
                       "to a folder of your own (for example Documents) to keep settings and receive "
                       "updates.";
            // The game folder is named only when it lies inside the data folder.
            const bool game_moved = path_is_within(game_dir, data, facts.ignore_case);
            return "The launcher's folder cannot be written, so its settings and log are kept in " +
                   path_to_text(data) + (game_moved ? " and the game in " + path_to_text(game_dir) : "") +
                   ". Move the launcher to a folder of your own (for example Documents) to receive updates.";
        }
        case FolderWarning::TemporaryFolder:
            return "The launcher runs from a temporary folder, perhaps straight from the ZIP, where its "
                   "settings "
                   "and game files can vanish. Extract the ZIP to a folder of your own and start the "
                   "launcher "
                   "from there.";
        case FolderWarning::GameFolderInOneDrive:
            return "The game folder " + path_to_text(game_dir) +
                   " is inside OneDrive, which uploads every game file and can hold files while they are "
                   "updated. Choose a game folder outside OneDrive in SETTINGS.";
    }
    // Reached only for a value outside the enumerators.
    return {};
}

}  // namespace core
