#pragma once

// How many threads the test process runs, to show that whatever a test built has stopped every
// thread it started.

#include <dirent.h>

#include <chrono>
#include <thread>

namespace Norvane::Quessel::thread_count_support {

inline int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// The thread count once it is back to `expected`, or whatever it is after `guard`: a joined
// thread can stay listed for a moment while the kernel finishes it.
inline int settled_thread_count(int expected,
                                std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (thread_count() != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return thread_count();
}

// The thread count once it has held still for `still`, or whatever it is after `guard`: what a
// constructor starts can still be starting, or a thread of its own work ending, for a moment
// after it returns on a loaded machine, so two builds are compared by their settled counts.
inline int stable_thread_count(std::chrono::milliseconds still = std::chrono::milliseconds(200),
                               std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    int count = thread_count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = thread_count();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= still) {
            break;
        }
    }
    return count;
}

}  // namespace Norvane::Quessel::thread_count_support
