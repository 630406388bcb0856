#pragma once

// A folder the launcher cannot write into, as Program Files is without
// administrator rights. Root ignores permissions, so for root it is a
// read-only bind mount, for anyone else a folder without write permission;
// under Wine it is a folder below the pair that scripts/test-windows.sh
// mounts (QV_WRITABLE_TWIN and QV_READ_ONLY_TWIN: one folder, seen writable
// and read-only).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace testsupport {

class ReadOnlyFolder {
  public:
    // `fill` puts the contents in place while they can still be written.
    explicit ReadOnlyFolder(const std::function<void(const std::filesystem::path&)>& fill = {});
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // Why no such folder can be made here (the test skips then).
    const std::optional<std::string>& unavailable() const { return m_unavailable; }
    const std::filesystem::path& path() const { return m_path; }

  private:
    TempDir m_temp;
    std::filesystem::path m_writable;
    std::filesystem::path m_path;
    bool m_mounted = false;
    std::optional<std::string> m_unavailable;
};

}  // namespace testsupport
