#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace core {

// Runs `body(worker)` on `count` threads and joins them. Should the system refuse
// a thread, the ones already running share the work (it is handed out
// dynamically); with none at all the caller's thread does it.
template <class Body>
void run_workers(unsigned count, Body body) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (unsigned w = 0; w < count; ++w) {
        try {
            threads.emplace_back(body, w);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (threads.empty())
        body(0u);
    for (auto& t : threads)
        t.join();
}

}  // namespace core
