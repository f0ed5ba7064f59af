/*
 * Blocks waiting threads until a mutex-guarded counter has been brought down to zero or below.
 */
#include "yrd/SimpleLatch2.h"

namespace yrd {

void SimpleLatch2::count_down() {
    std::lock_guard<std::mutex> lock(mutex_);
    --count_;
    if (count_ <= 0) {
        cv_.notify_all();
    }
}

void SimpleLatch2::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace yrd
