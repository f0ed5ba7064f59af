/*
 * Lets threads wait, with or without a deadline, until count_down calls have brought a count to
 * zero.
 */
#include "engine/SimpleLatch.h"

namespace Norvane {
namespace Quessel {

void SimpleLatch::count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tests the value before the decrement, so the waiters are woken on the step from 1 to 0.
    if (count_-- == 1) {
        cv_.notify_all();
    }
}

void SimpleLatch::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ == 0; });
}

bool SimpleLatch::wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // False means the deadline passed with the count not at zero.
    return cv_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

int64_t SimpleLatch::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

}  // namespace Quessel
}  // namespace Norvane
