#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace yrd {

// A count-down latch made with a count of 1: `wait` returns once `count_down` has been called.
class SimpleLatch2 {
public:
    SimpleLatch2() = default;
    SimpleLatch2(const SimpleLatch2&) = delete;
    SimpleLatch2& operator=(const SimpleLatch2&) = delete;

    void count_down();
    void wait();

private:
    int64_t count_ = 1;
    std::condition_variable cv_;
    std::mutex mutex_;
};

}  // namespace yrd
