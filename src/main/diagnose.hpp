#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "core/release/build_identity.hpp"

#include "core/release/release_trust.hpp"
#include "ui/app.hpp"

namespace launcher {

// How many lines of the log end the diagnostic report.
inline constexpr std::size_t diagnosis_log_lines = 40;
// Differing game files named one by one; the rest are counted.
inline constexpr std::size_t diagnosis_listed_files = 100;

// The --diagnose report, for a player to paste into a support request: build,
// system, settings (the stored token is never shown, only that one is stored),
// the server's status, the game files that differ from the manifest (read
// only: nothing is downloaded or written) and the end of the log. With release
// keys the manifest counts only once its signature passes, as for a sync.
void print_diagnosis(const ui::AppStartup& state, std::ostream& out);
// The report's lines on what the build trusts: build number and commit, release
// keys, default server, download origins and extra CA.
std::vector<std::string> trust_report_lines(const core::BuildIdentity& identity);
void print_diagnosis(const ui::AppStartup& state, std::ostream& out, const core::ReleaseTrust& trust);

}  // namespace launcher
