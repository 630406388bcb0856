#pragma once

// The records the window leaves in the log for support, as plain texts built
// from what a task reported: the window writes them when it handles the
// message. No record carries the token, the password or a session's values.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/task_message.hpp"
#include "ui/view_model.hpp"

namespace ui {

struct LogRecord {
    bool warning = false;  // else info
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

// Writes the records to the process's logger.
void write_log(const std::vector<LogRecord>& records);

// The outcome of a status refresh: status, news, launcher update and account lookup.
std::vector<LogRecord> refresh_records(std::string_view server_url, const RefreshDone& done);

std::string sync_start_record(std::string_view server_url, const std::filesystem::path& game_dir,
                              const std::optional<std::string>& version, bool play_after);
// The end of a run: counts and bytes from its progress record, the time since its start.
LogRecord sync_end_record(const SyncFinished& finished, const SyncSnapshot& progress,
                          std::chrono::steady_clock::duration elapsed);

}  // namespace ui
