/*
 * Blocks a thread until a caller-supplied condition holds or time runs out, rechecking it after
 * notify() bumps a counter.
 */
#include "testservers/ChangeSignal.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

void ChangeSignal::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes_;
    cv_.notify_all();
}

bool ChangeSignal::wait_for(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Taken before condition() runs unlocked, so a notify() arriving meanwhile ends the wait
        // below at once.
        const uint64_t seen = changes_;
        lock.unlock();
        if (condition()) {
            return true;
        }
        lock.lock();
        if (!cv_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
            lock.unlock();
            // One last check, since the condition may hold without any notify().
            return condition();
        }
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
