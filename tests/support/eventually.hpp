#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Polls `predicate` until it holds or `timeout` has passed; returns whether it held.
// For state another thread or process changes without telling the test (a file
// appearing, a counter rising); prefer a real wait where the code offers one.
template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::steady_clock::duration timeout = std::chrono::seconds(10),
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace testsupport
