// Replacing a file that another program holds for a moment: which error codes
// are retried, for how long, when the read-only attribute is cleared, and what
// the player reads when the file stays held.
#include "core/platform/replace_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using std::chrono::milliseconds;
using namespace core::platform;

constexpr std::uint32_t error_file_not_found = 2;

struct Case {
    const char* name;
    std::vector<std::uint32_t> codes;  // what each move returns; the last one repeats
    bool read_only;
    bool clear_works;
    std::uint32_t result;
    int moves;
    milliseconds waited;
    bool cleared;
};

// From the cases: the first pause is 50 ms and two pauses add up to 150 ms. A move that keeps
// failing is tried nine times, with 4550 ms of pauses, before its code is returned. A read-only
// target is cleared and moved again at once, without a pause. A missing source returns after the
// first move.
TEST(ReplaceRetry, RetriesWhatAnotherProgramsHoldExplainsAndNothingElse) {
    const Case cases[] = {
        {"replaced at once", {0}, false, true, 0, 1, milliseconds(0), false},
        {"a scanner lets go", {32, 32, 0}, false, true, 0, 3, milliseconds(150), false},
        {"a lock that ends", {33, 0}, false, true, 0, 2, milliseconds(50), false},
        {"held for good", {32}, false, true, 32, 9, milliseconds(4550), false},
        {"a read-only target", {5, 0}, true, true, 0, 2, milliseconds(0), true},
        {"denied while held, not read-only", {5, 5, 0}, false, true, 0, 3, milliseconds(150), false},
        {"read-only and it cannot be cleared", {5}, true, false, 5, 9, milliseconds(4550), true},
        {"read-only, cleared, then held", {5, 32, 0}, true, true, 0, 3, milliseconds(50), true},
        {"a missing source is not waited for",
         {error_file_not_found},
         false,
         true,
         error_file_not_found,
         1,
         milliseconds(0),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int moves = 0;
        milliseconds waited{0};
        // read_only is a local copy because clear_read_only changes it: after a successful clear,
        // the next query sees a writable target.
        bool read_only = c.read_only, cleared = false;
        const ReplaceOps ops{
            .move = [&] { return c.codes[std::min<std::size_t>(moves++, c.codes.size() - 1)]; },
            .target_read_only = [&] { return read_only; },
            .clear_read_only =
                [&] {
                    cleared = true;
                    // The target stays read-only only when the clear fails, which the "cannot be
                    // cleared" case relies on.
                    read_only = read_only && !c.clear_works;
                    return c.clear_works;
                },
            .sleep = [&](milliseconds pause) { waited += pause; },
        };
        // Each case checks the returned code together with the number of moves, the total pause
        // and whether a clear happened.
        EXPECT_EQ(replace_with_retries(ops), c.result);
        EXPECT_EQ(moves, c.moves);
        EXPECT_EQ(waited, c.waited);
        EXPECT_EQ(cleared, c.cleared);
    }
}

TEST(ReplaceRetry, AFileStillHeldIsNamedWithWhatToDo) {
    // The message starts with the path and the system's own text in brackets, and it includes
    // advice for the player.
    const std::string text = held_file_text("C:\\Games\\Quorvale\\bin\\client.exe", "Access is denied.");
    EXPECT_EQ(
        text.rfind("C:\\Games\\Quorvale\\bin\\client.exe could not be replaced (Access is denied.): ", 0), 0u)
        << text;
    EXPECT_NE(text.find("close the game and try again"), std::string::npos) << text;
}

}  // namespace
