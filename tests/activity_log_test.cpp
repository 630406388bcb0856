// The records the window writes for support, decided from a task's report.
#include "ui/activity_log.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using core::SyncPhase;
using ui::LogRecord;

namespace {

// Builds a progress snapshot with total_files fixed at 12, so every expected line below reads "of
// 12 files verified"; the other five counters come from the arguments in the order phase,
// verified, to download, downloaded, bytes, bytes to download.
ui::SyncSnapshot progress(SyncPhase phase, std::uint64_t verified, std::uint64_t to_download,
                          std::uint64_t downloaded, std::uint64_t bytes, std::uint64_t bytes_to_download) {
    ui::SyncSnapshot p;
    p.phase = phase;
    p.total_files = 12;
    p.verified_files = verified;
    p.files_to_download = to_download;
    p.files_downloaded = downloaded;
    p.bytes_downloaded = bytes;
    p.bytes_to_download = bytes_to_download;
    return p;
}

// A finished report whose result holds an error text instead of a summary, which is what turns
// sync_end_record onto its failure wording.
ui::SyncFinished failed(std::string error) {
    ui::SyncFinished f;
    f.result = std::move(error);
    return f;
}

}  // namespace

// The step a run failed in comes from its counters; a wrong guess would send
// support after the manifest when a download broke, or the other way round.
TEST(ActivityLog, SyncEndNamesTheStepCountsBytesTimeAndError) {
    // The success line takes its time from the summary's own 400 ms ("in 0.4 s") and not from the
    // 2500 ms passed to sync_end_record, which only the failure lines show as "after 2.5 s".
    core::SyncSummary summary{12, 9, 3, 1572864, 400ms};
    ui::SyncFinished done;
    done.result = summary;
    // The first LogRecord member is true for every failure and false for the one success line. The
    // step is read from the snapshot: FetchingManifest with zero counters gives "before verifying
    // (game folder or manifest)"; Failed with 0 files to download gives "while verifying"; Failed
    // with 3 files to download gives "while downloading". Cancelled changes the verb to "sync
    // cancelled" and still names the step from the counters.
    struct Case {
        const char* name;
        ui::SyncFinished finished;
        ui::SyncSnapshot progress;
        LogRecord expected;
    } cases[] = {
        {"success",
         done,
         progress(SyncPhase::Done, 12, 3, 3, 1572864, 1572864),
         {false, "sync done: 12 files verified, 9 up to date, 3 downloaded (1572864 bytes) in 0.4 s"}},
        {"no manifest",
         failed("server error (404): failed to download manifest.gz"),
         progress(SyncPhase::FetchingManifest, 0, 0, 0, 0, 0),
         {true,
          "sync failed before verifying (game folder or manifest) after 2.5 s: 0 of 12 files verified, 0 of "
          "0 files and "
          "0 of 0 bytes downloaded: server error (404): failed to download manifest.gz"}},
        {"no room before the download",
         failed("io error: not enough disk space"),
         progress(SyncPhase::Failed, 12, 0, 0, 0, 0),
         {true,
          "sync failed while verifying after 2.5 s: 12 of 12 files verified, 0 of 0 files and 0 of 0 "
          "bytes downloaded: io error: not enough disk space"}},
        {"a broken download",
         failed("network error: download retries exhausted"),
         progress(SyncPhase::Failed, 12, 3, 1, 700, 1500),
         {true,
          "sync failed while downloading after 2.5 s: 12 of 12 files verified, 1 of 3 files and 700 of "
          "1500 bytes downloaded: network error: download retries exhausted"}},
        {"paused by the player",
         failed("operation cancelled"),
         progress(SyncPhase::Cancelled, 12, 3, 0, 10, 1500),
         {true,
          "sync cancelled while downloading after 2.5 s: 12 of 12 files verified, 0 of 3 files and 10 of "
          "1500 bytes downloaded: operation cancelled"}},
    };
    // SCOPED_TRACE tags any mismatch with the case name, and every case gets the same 2500 ms
    // elapsed time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::sync_end_record(c.finished, c.progress, 2500ms), c.expected);
    }
}

// Only parts with something to report produce a record. An empty news list adds nothing; the
// offered launcher build is reported by the second member of LauncherUpdateInfo ("abc"); a found
// account gives "signed in as bob".
TEST(ActivityLog, RefreshRecordsEachPartThatHasSomethingToSay) {
    core::ServerStatus status;
    status.status = "online";
    status.version = "1.0.3";
    status.players_online = 17;
    status.manifest_files = 42;
    ui::RefreshDone all_well;
    all_well.status = status;
    all_well.news = std::vector<core::NewsItem>{};
    all_well.launcher_update = core::LauncherUpdateInfo{"u", "abc", "def", true};
    all_well.account = ui::AccountFound{core::AccountInfo{7, "bob", 0, false}};
    EXPECT_EQ(ui::refresh_records("http://s", all_well),
              (std::vector<LogRecord>{
                  {false,
                   "refresh of http://s: server online, version 1.0.3, 17 players online, 42 files in the "
                   "manifest"},
                  {false, "a different launcher build is offered (SHA-256 abc)"},
                  {false, "signed in as bob"}}));

    // Each failing part gives its own error-flagged record with the error text appended.
    // launcher_update is left unset here and adds no record.
    ui::RefreshDone all_bad;
    all_bad.status = ui::StatusFailed{"network error: refused"};
    all_bad.news = std::string("network error: refused");
    all_bad.account = ui::AccountFailed{"network error: refused"};
    EXPECT_EQ(ui::refresh_records("http://s", all_bad),
              (std::vector<LogRecord>{
                  {true, "refresh of http://s: server unreachable: network error: refused"},
                  {true, "news not loaded: network error: refused"},
                  {true, "account lookup failed, the stored sign-in is dropped: network error: refused"}}));

    // Copies all_bad and then changes three parts. A status failure of kind ErrorAnswer is worded
    // "server answered with an error" instead of "server unreachable". Empty news and
    // AccountNotAsked add nothing, so exactly one record is expected.
    ui::RefreshDone answered = all_bad;
    answered.status = ui::StatusFailed{"server error (502): bad gateway", ui::StatusFailure::ErrorAnswer};
    answered.news = std::vector<core::NewsItem>{};
    answered.account = ui::AccountNotAsked{};
    EXPECT_EQ(ui::refresh_records("http://s", answered),
              (std::vector<LogRecord>{
                  {true, "refresh of http://s: server answered with an error: server error (502): bad gateway"}}));
}
