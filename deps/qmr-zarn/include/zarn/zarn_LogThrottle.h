#pragma once

#include <cstdint>

namespace zarn {

// Bounds how often one kind of event is written to the log: the first event of an interval is
// reported, the rest are only counted, and the count is reported with the next report, or by
// itself once the interval has passed. So a flood writes at most one report per interval.
// Times are milliseconds of a steady clock, given by the caller. Not thread-safe: its owner
// guards it.
class LogThrottle {
public:
    explicit LogThrottle(int64_t interval_ms) : interval_ms_(interval_ms) {}

    // One event at now_ms: true when it is to be reported, with *held_back the events counted
    // but not reported since the last report (report them first); false when it is only counted.
    bool admit(int64_t now_ms, uint64_t* held_back);
    // The events counted but not reported, once the interval since the last report has passed
    // (that counts as a report); 0 otherwise.
    uint64_t take_held_back(int64_t now_ms);

    // Milliseconds of the steady clock, for the times above.
    static int64_t steady_now_ms();

private:
    const int64_t interval_ms_;
    bool reported_ = false;
    int64_t last_report_ms_ = 0;
    uint64_t held_back_ = 0;
};

}  // namespace zarn
