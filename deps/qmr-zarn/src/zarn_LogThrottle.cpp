/*
 * Lets one report through per interval and counts those refused between. With an interval of
 * 10000, reports at 0, 4000 and 10000 give admitted, refused, and admitted with a count of 1.
 */
#include "zarn/zarn_LogThrottle.h"

#include <chrono>

namespace zarn {

bool LogThrottle::admit(int64_t now_ms, uint64_t* held_back) {
    if (reported_ && now_ms - last_report_ms_ < interval_ms_) {
        ++held_back_;
        return false;
    }
    reported_ = true;
    last_report_ms_ = now_ms;
    *held_back = held_back_;
    held_back_ = 0;
    return true;
}

// Collects the count without a new report, and restarts the interval when it returns one.
uint64_t LogThrottle::take_held_back(int64_t now_ms) {
    if (held_back_ == 0 || now_ms - last_report_ms_ < interval_ms_) {
        return 0;
    }
    const uint64_t n = held_back_;
    held_back_ = 0;
    last_report_ms_ = now_ms;
    return n;
}

int64_t LogThrottle::steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zarn
