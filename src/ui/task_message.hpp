#pragma once

// What a background task reports when it ends; every task posts exactly one.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/platform/platform.hpp"
#include "core/server/api.hpp"
#include "core/sync/sync_progress.hpp"
#include "core/update/update.hpp"

namespace ui {

// The account part of a refresh.
struct AccountNotAsked {};
struct AccountFailed {
    std::string error;
};
struct AccountFound {
    core::AccountInfo account;
};
using AccountLookup = std::variant<AccountNotAsked, AccountFailed, AccountFound>;

// How the status request failed: the banner says whether the server answered,
// and in a few words what a page of markup said (ServerPage).
enum class StatusFailure { NoAnswer, ErrorAnswer, UnreadableAnswer, ServerPage };
struct StatusFailed {
    std::string error;  // what the player is shown: no markup ever
    StatusFailure kind = StatusFailure::NoAnswer;
    std::optional<std::string> page;  // a ServerPage's whole error text, for the log only
};
inline StatusFailure status_failure_of(const core::LauncherError& error) {
    if (error.is<core::LauncherError::Server>())
        return StatusFailure::ErrorAnswer;
    if (error.is<core::LauncherError::Json>())
        return StatusFailure::UnreadableAnswer;
    return StatusFailure::NoAnswer;
}

// Each "error" text below is the display text of the failure.
struct RefreshDone {
    std::variant<std::vector<core::NewsItem>, std::string> news;
    std::variant<core::ServerStatus, StatusFailed> status;
    std::optional<core::LauncherUpdateInfo> launcher_update;
    AccountLookup account;
};
struct AuthSucceeded {
    core::AuthResponse auth;
    bool registered = false;
};
struct AuthFailed {
    std::string error;
};
struct SignedOut {};
struct SyncFinished {
    std::variant<core::SyncSummary, std::string> result;
    std::optional<std::string> version;
    bool play_after = false;
    bool release_refused = false;  // core::SyncOutcome::release_refused
};
struct SelfUpdateApplied {};
struct SelfUpdateFailed {
    std::string error;
};
struct PlayFinished {
    std::string text;
    bool is_error = false;
    core::platform::ChildProcess game;  // the started client; none after an error
};

using TaskMessage = std::variant<RefreshDone, AuthSucceeded, AuthFailed, SignedOut, SyncFinished,
                                 SelfUpdateApplied, SelfUpdateFailed, PlayFinished>;

}  // namespace ui
