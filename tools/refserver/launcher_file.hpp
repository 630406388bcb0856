#pragma once

// The launcher build the server publishes, with its digest. The digest is
// recomputed whenever the file's size or time changes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "refserver/expected.hpp"
#include "refserver/file_stamp.hpp"

namespace refserver {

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

  private:
    LauncherFile() = default;
    std::filesystem::path m_path;
    std::mutex m_mutex;
    std::optional<LauncherBuild> m_build;
};

}  // namespace refserver
