#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Norvane::Quessel::test_support {

// A gate a handler or callback waits at, opened once by the test. A wait gives up after the
// bound, so that a test whose gate is never opened fails instead of hanging.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::seconds bound = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, bound, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace Norvane::Quessel::test_support
