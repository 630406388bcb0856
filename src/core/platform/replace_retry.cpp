/*
 * Retries a file replace while its error code suggests another program holds the file. The first
 * move runs at once. Each retryable failure is followed by the next pause from a fixed table and
 * another move, and an access-denied failure on a read-only target gets one chance to clear the
 * attribute and move at once. The loop returns the last code it saw, 0 on success.
 */
#include "core/platform/replace_retry.hpp"

#include <array>

namespace core::platform {

namespace {
using std::chrono::milliseconds;
// A scanner usually lets go within a few hundred milliseconds; 4.55 s in all.
constexpr std::array<milliseconds, 8> pauses{milliseconds(50),   milliseconds(100), milliseconds(200),
                                             milliseconds(400),  milliseconds(800), milliseconds(1000),
                                             milliseconds(1000), milliseconds(1000)};
}  // namespace

bool is_held_by_another_program(std::uint32_t code) {
    // Access denied is included because a scanner's open can be reported that way; read-only
    // targets are handled separately in the loop.
    return code == error_sharing_violation || code == error_lock_violation || code == error_access_denied;
}

std::uint32_t replace_with_retries(const ReplaceOps& ops) {
    std::uint32_t code = ops.move();
    bool cleared = false;
    // A success, or any code outside those three, leaves the loop at once.
    for (std::size_t pause = 0; code != 0 && is_held_by_another_program(code);) {
        // Access is also denied to a read-only target: no pause cures that.
        if (code == error_access_denied && !cleared && ops.target_read_only()) {
            // Marked before the attempt, so clearing is tried at most once, even when it fails.
            cleared = true;
            if (ops.clear_read_only()) {
                code = ops.move();
                // A move after clearing uses no pause and does not advance the pause index.
                continue;
            }
        }
        // At most nine moves follow pauses or the start: the first plus one after each of the
        // eight pauses, and one more if clearing succeeded.
        if (pause == pauses.size())
            break;
        ops.sleep(pauses[pause++]);
        code = ops.move();
    }
    return code;
}

std::string held_file_text(const std::string& target, const std::string& reason) {
    // Names the likely holders so the player knows what to close; `reason` is the system's text.
    return target + " could not be replaced (" + reason +
           "): another program may be holding it (the game, a virus scanner or a file-sync client); close "
           "the "
           "game and try again";
}

}  // namespace core::platform
