/*
 * Turns task outcomes into plain log texts and writes them through spdlog, one warning or info
 * line per record. The window builds the records from a `RefreshDone`, or from a `SyncFinished`
 * plus the run's progress snapshot, and passes them to `write_log`. The helpers in the unnamed
 * namespace only format pieces of these texts; nothing here keeps state between calls.
 */
#include "ui/activity_log.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>

#include "core/base/overloaded.hpp"
#include "core/base/text.hpp"

namespace ui {

namespace {

// Formats a duration as seconds with one decimal, so 2.46 s of steady-clock time becomes "2.5 s".
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

// The status line of a refresh, with the server's address in front of either the failure or the
// server's reported figures.
std::string status_part(std::string_view server_url, const RefreshDone& done) {
    std::string head = "refresh of " + std::string(server_url) + ": ";
    if (const auto* failed = std::get_if<StatusFailed>(&done.status)) {
        // The table is indexed by the failure kind's numeric value, so its four texts must stay in
        // the same order as that enum's values.
        constexpr const char* what[] = {"server unreachable: ", "server answered with an error: ",
                                        "status not readable: ", "server answered with a page: "};
        std::string text = head + what[static_cast<int>(failed->kind)] + failed->error;
        // When the server answered with a page, the whole page body is appended to the line.
        if (failed->page)
            text += " The whole answer: " + *failed->page;
        return text;
    }
    const auto& s = std::get<core::ServerStatus>(done.status);
    return head + "server " + s.status + ", version " + s.version + ", " + std::to_string(s.players_online) +
           " players online, " + std::to_string(s.manifest_files) + " files in the manifest";
}

// The step a failed or cancelled run had reached, read from its counters. A run
// whose phase never moved on ended on the game folder's check or the manifest.
const char* reached_step(const SyncSnapshot& p) {
    if (p.phase == core::SyncPhase::FetchingManifest)
        return "before verifying (game folder or manifest)";
    return p.files_to_download > 0 ? "while downloading" : "while verifying";
}

}  // namespace

void write_log(const std::vector<LogRecord>& records) {
    for (const auto& record : records) {
        if (record.warning)
            spdlog::warn("{}", record.text);
        else
            spdlog::info("{}", record.text);
    }
}

std::vector<LogRecord> refresh_records(std::string_view server_url, const RefreshDone& done) {
    std::vector<LogRecord> records;
    // The status record is always first, and it is a warning exactly when the status request
    // failed.
    records.push_back({std::holds_alternative<StatusFailed>(done.status), status_part(server_url, done)});
    if (const auto* error = std::get_if<std::string>(&done.news))
        records.push_back({true, "news not loaded: " + *error});
    // Only an offered update makes a record; a missing digest is shown as "?".
    if (done.launcher_update && done.launcher_update->update_available)
        // Only the digest differs; a signed build's number is checked by the update.
        records.push_back({false, "a different launcher build is offered (SHA-256 " +
                                      done.launcher_update->remote_sha256.value_or("?") + ")"});
    // An account lookup that was never asked for leaves no record.
    std::visit(core::Overloaded{
                   [](const AccountNotAsked&) {},
                   [&](const AccountFound& found) {
                       records.push_back({false, "signed in as " + found.account.username});
                   },
                   [&](const AccountFailed& failed) {
                       records.push_back(
                           {true, "account lookup failed, the stored sign-in is dropped: " + failed.error});
                   }},
               done.account);
    return records;
}

std::string sync_start_record(std::string_view server_url, const std::filesystem::path& game_dir,
                              const std::optional<std::string>& version, bool play_after) {
    // Without a known server version the text says "unknown"; the game-start remark is added only
    // for a sync that is followed by play.
    return "sync start: game folder " + core::path_to_text(game_dir) + ", server " + std::string(server_url) +
           ", version " + version.value_or("unknown") + (play_after ? ", the game starts after it" : "");
}

LogRecord sync_end_record(const SyncFinished& finished, const SyncSnapshot& p,
                          std::chrono::steady_clock::duration elapsed) {
    // A finished run reports the summary's own counts and time, not the counters of the progress
    // record.
    if (const auto* summary = std::get_if<core::SyncSummary>(&finished.result))
        return {false, "sync done: " + std::to_string(summary->total_files) + " files verified, " +
                           std::to_string(summary->up_to_date_files) + " up to date, " +
                           std::to_string(summary->files_downloaded) + " downloaded (" +
                           std::to_string(summary->bytes_downloaded) + " bytes) in " +
                           seconds_text(summary->elapsed)};
    // A cancelled run and a failed run differ only by the phase left in the progress record; both
    // use the counters it held when the run stopped. The error text from the result ends the line.
    const bool cancelled = p.phase == core::SyncPhase::Cancelled;
    return {true, std::string(cancelled ? "sync cancelled" : "sync failed") + " " + reached_step(p) +
                      " after " + seconds_text(elapsed) + ": " + std::to_string(p.verified_files) + " of " +
                      std::to_string(p.total_files) + " files verified, " +
                      std::to_string(p.files_downloaded) + " of " + std::to_string(p.files_to_download) +
                      " files and " + std::to_string(p.bytes_downloaded) + " of " +
                      std::to_string(p.bytes_to_download) +
                      " bytes downloaded: " + std::get<std::string>(finished.result)};
}

}  // namespace ui
