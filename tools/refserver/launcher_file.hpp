#pragma once

// The launcher build the server publishes, with its digest. The digest is
// recomputed whenever the file's size or time changes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "refserver/expected.hpp"
#include "refserver/file_stamp.hpp"

namespace refserver {

// One launcher build per platform, each under its own download path: a server
// offers Windows and Linux players their builds side by side.
enum class LauncherPlatform { Windows, Linux };
inline constexpr std::size_t launcher_platform_count = 2;

constexpr std::string_view launcher_download_path(LauncherPlatform platform) {
    return platform == LauncherPlatform::Windows ? "/download/Quorvale-Launcher.exe"
                                                 : "/download/Quorvale-Launcher-linux-x86_64";
}

struct LauncherBuild {
    std::filesystem::path path;
    FileStamp stamp;
    std::string sha256;
};

class LauncherFile {
  public:
    static Expected<std::unique_ptr<LauncherFile>> open(const std::filesystem::path& file);

    // Absent while the file is missing or unreadable.
    std::optional<LauncherBuild> current();
    const std::filesystem::path& path() const { return m_path; }

  private:
    LauncherFile() = default;
    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::optional<LauncherBuild> m_build;
};

}  // namespace refserver
