#pragma once

// Cancel pressed while something runs: how long it went on afterwards.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace testsupport {

template <class T>
struct AfterCancel {
    T result;
    std::chrono::milliseconds lag;  // from the flag being set to `work` returning
};

// Runs `work` on this thread while another sets `cancel` after `delay`.
template <class Work>
auto run_cancelled_after(std::atomic<bool>& cancel, std::chrono::milliseconds delay, Work&& work)
    -> AfterCancel<decltype(work())> {
    std::atomic<std::chrono::steady_clock::rep> pressed{0};
    std::thread presser([&] {
        std::this_thread::sleep_for(delay);
        pressed = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel = true;
    });
    auto result = work();
    const auto ended = std::chrono::steady_clock::now();
    presser.join();
    const std::chrono::steady_clock::time_point at{std::chrono::steady_clock::duration(pressed.load())};
    return {std::move(result), std::chrono::duration_cast<std::chrono::milliseconds>(ended - at)};
}

}  // namespace testsupport
