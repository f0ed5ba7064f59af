#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// How a test server's callers wait for its state: the server thread calls notify() whenever
// something changed, and wait_for() re-checks the caller's condition after each change.
class ChangeSignal {
public:
    void notify();
    // Waits until condition() holds; false when it still does not after the timeout.
    bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    uint64_t changes_ = 0;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
