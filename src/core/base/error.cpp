/*
 * Turns each kind of LauncherError into its player-facing text with a fixed prefix per kind.
 */
#include "core/base/error.hpp"

#include "core/base/overloaded.hpp"
#include "core/base/text.hpp"

namespace core {

LauncherError LauncherError::io(const std::error_code& ec) {
    // Keeps only the message text of the error code, not the code itself.
    return Io{ec.message()};
}

std::string LauncherError::display() const {
    // Overloaded picks the lambda for the held kind; a status of 404 with message "not found"
    // reads "server error (404): not found".
    return std::visit(
        Overloaded{
            [](const Network& e) { return "network error: " + e.text; },
            [](const Server& e) { return "server error (" + std::to_string(e.status) + "): " + e.message; },
            [](const Io& e) { return "io error: " + e.error; },
            [](const Json& e) { return "json error: " + e.error; },
            [](const Config& e) { return "config error: " + e.text; },
            [](const Verification& e) { return "verification failed for " + e.path + ": " + e.reason; },
            [](const Cancelled&) { return std::string("operation cancelled"); },
            [](const ClientMissing& e) { return "client executable missing: " + path_to_text(e.path); },
        },
        m_value);
}

}  // namespace core
