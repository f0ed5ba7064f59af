#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Norvane {
namespace Quessel {

// A count-down latch; the engine makes it with a count of 1, so one count_down releases every
// waiter.
class SimpleLatch {
public:
    explicit SimpleLatch(int64_t count = 1) : count_(count) {}

    SimpleLatch(const SimpleLatch&) = delete;
    SimpleLatch& operator=(const SimpleLatch&) = delete;

    // Decrements the count; wakes every waiter when it was 1.
    void count_down();
    // Waits until the count is 0.
    void wait();
    // Waits until the count is 0 or the deadline has passed; true when the count is 0 (looked at
    // once more after the deadline, so a count-down racing the deadline still counts).
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    int64_t count() const;

private:
    int64_t count_;
    std::condition_variable cv_;
    mutable std::mutex mutex_;
};

}  // namespace Quessel
}  // namespace Norvane
