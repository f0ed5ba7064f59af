#pragma once

#include <chrono>
#include <thread>

namespace mdtest {

// Polls `done` until it holds or 30 seconds pass, for what another thread does (the pools'
// surplus is deleted on a thread of their own). True once it held.
template <typename Condition>
bool eventually(Condition done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mdtest
