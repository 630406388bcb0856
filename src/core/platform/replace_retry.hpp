#pragma once

// Replacing a file on Windows fails for a moment while another program holds
// it: a virus scanner or the search indexer opening a file just written, a
// file-sync client, the game itself. Those failures are retried with growing
// pauses for a few seconds; a read-only target has the attribute cleared
// once. The steps are injected so that tests drive every error code.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace core::platform {

// The Windows error codes the retry knows.
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_sharing_violation = 32;
inline constexpr std::uint32_t error_lock_violation = 33;

struct ReplaceOps {
    std::function<std::uint32_t()> move;  // 0 when done, else the system's error code
    std::function<bool()> target_read_only;
    std::function<bool()> clear_read_only;  // true when cleared
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs `move` until it succeeds, fails with an error no wait can cure, or the
// pauses (about four seconds in all) run out. Returns the last code, 0 when done.
std::uint32_t replace_with_retries(const ReplaceOps& ops);

// Whether `code` may be another program holding the file: the codes retried.
bool is_held_by_another_program(std::uint32_t code);

// The player's words for a replace that still failed with one of those codes
// (`reason` is the system's text for it).
std::string held_file_text(const std::string& target, const std::string& reason);

}  // namespace core::platform
