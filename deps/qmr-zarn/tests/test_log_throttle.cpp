// The log throttle: one report per interval, the rest counted and reported later, so that every
// event is either reported or counted in a later report, exactly once.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zarn/zarn_LogThrottle.h"

namespace {

TEST(LogThrottle, OneReportPerIntervalAndACountOfTheRest) {
    // At each time: an event (admit) or a look at the held-back count (take), and what it gives.
    enum Kind { kEvent, kTake };
    const struct {
        int64_t at_ms;
        Kind kind;
        bool reported;       // kEvent: reported
        uint64_t held_back;  // kEvent when reported, and kTake: the count given
    } steps[] = {
        {1000, kEvent, true, 0},    // the first event is reported
        {1001, kEvent, false, 0},   // within the interval: counted
        {5000, kEvent, false, 0},   //
        {5000, kTake, false, 0},    // the interval has not passed: nothing yet
        {10999, kEvent, false, 0},  // still within 10 s of the report at 1000
        {11000, kEvent, true, 3},   // a new interval: reported, with the 3 held back
        {11500, kTake, false, 0},   // nothing held back
        {12000, kEvent, false, 0},  //
        {12500, kEvent, false, 0},  //
        {21000, kTake, false, 2},   // the interval passed: the 2 are reported by themselves...
        {21000, kTake, false, 0},   // ...once
        {21001, kEvent, false, 0},  // that report opened an interval: counted
        {31001, kEvent, true, 1},   //
        {900000, kTake, false, 0},  // nothing held back, however long after
        {900000, kEvent, true, 0},  //
    };
    zarn::LogThrottle throttle(10000);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at_ms);
        if (step.kind == kEvent) {
            uint64_t held_back = 99;
            EXPECT_EQ(throttle.admit(step.at_ms, &held_back), step.reported);
            if (step.reported) {
                EXPECT_EQ(held_back, step.held_back);
            }
        } else {
            EXPECT_EQ(throttle.take_held_back(step.at_ms), step.held_back);
        }
    }
}

}  // namespace
