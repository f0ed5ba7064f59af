#pragma once

#include <chrono>
#include <thread>

namespace mdtest {

// Polls `done` until it holds or `limit` (30 seconds unless told otherwise) passes, for what
// another thread does (the pools' surplus is deleted on a thread of their own). True once it held.
template <typename Condition>
bool eventually(Condition done,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace mdtest
