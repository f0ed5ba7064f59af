#pragma once

#include <atomic>
#include <chrono>

#include "Eventually.h"
#include "PoolTrimmer.h"

namespace mdtest {

// The time the pools trim by (MD::PoolTrimmer::useClock), under the tests' control: frozen from
// the first freeze() of the process on, and moved on only by the tests, as their traffic and their
// waits go on, so that whether a pool still keeps a peak never depends on how fast the machine runs
// a test. A forked child inherits it.
class PoolClock {
public:
    using Clock = std::chrono::steady_clock;

    // Idempotent.
    static void freeze() {
        static const bool frozen = [] {
            ticks().store(Clock::now().time_since_epoch().count());
            MD::PoolTrimmer::useClock(&now);
            return true;
        }();
        (void)frozen;
    }

    static void advance(Clock::duration by) {
        freeze();
        ticks().fetch_add(by.count());
    }

    // Polls `done` as mdtest::eventually does, the pools' clock moving on by `step` at each look:
    // for what the pools do once their time has passed, however late the periods that saw a peak
    // end (the pools' own thread ends a quiet list's periods twice a second).
    template <typename Condition>
    static bool eventually(Condition done, Clock::duration step = std::chrono::milliseconds(20)) {
        return mdtest::eventually([&] {
            advance(step);
            return done();
        });
    }

private:
    static std::atomic<Clock::rep>& ticks() {
        static std::atomic<Clock::rep> value{0};
        return value;
    }
    static Clock::time_point now() { return Clock::time_point(Clock::duration(ticks().load())); }
};

}  // namespace mdtest
