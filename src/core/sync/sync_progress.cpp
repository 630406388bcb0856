/*
 * Guards the progress's two texts with a mutex each, so the window reads a whole copy while a
 * run's thread may be replacing it.
 */
#include "core/sync/sync_progress.hpp"

namespace core {

std::string SyncProgress::current_file() const {
    std::lock_guard lock(m_current_file_mutex);
    // Returned by value, so the caller's copy stays valid after the lock is released.
    return m_current_file;
}

void SyncProgress::set_current_file(std::string_view path) {
    std::lock_guard lock(m_current_file_mutex);
    m_current_file.assign(path);
}

std::optional<std::string> SyncProgress::last_error() const {
    std::lock_guard lock(m_last_error_mutex);
    return m_last_error;
}

void SyncProgress::set_last_error(std::string text) {
    std::lock_guard lock(m_last_error_mutex);
    m_last_error = std::move(text);
}

}  // namespace core
