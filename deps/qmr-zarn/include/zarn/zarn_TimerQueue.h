#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "zarn/zarn_Export.h"

namespace zarn {

// A list of pending timers kept as a delta list: ordered by expiry, each timer stores only the
// milliseconds by which it expires after the timer before it (the first one: after the list's
// reference time, taken when the list is made). Adding walks the list once; cancelling touches
// only the cancelled timer's successor. Every timer has a small id, reused last-cancelled-first.
//
// The list only stores timers: nothing advances it, looks for expired timers or calls their
// callbacks. Destroying it discards every timer without a call.
//
// No lock: the owner serialises add, cancel and destruction.
class ZARN_API TimerQueue {
public:
    using Callback = void (*)(int id, void* arg);

    struct Timer {
        int id;
        int requested_ms;  // the delay asked for
        int delta_ms;      // after the previous timer's expiry (never negative)
        Callback callback;
        void* arg;
    };

    // Empty; the reference time is the wall clock now.
    TimerQueue();

    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Inserts a timer that expires ms milliseconds after the reference time and writes its id
    // to *id_out; 0. A negative delay or a null id_out is refused with 10022 and adds nothing
    // (a negative delta would break the ordering of every later timer).
    int add(int ms, Callback callback, void* arg, int* id_out);
    // 0, or 10022 (nothing changes) when id is not in use.
    int cancel(unsigned id);

    // The pending timers, earliest first.
    const std::list<Timer>& timers() const { return timers_; }
    // The reference time: seconds since 1970 and the milliseconds within that second.
    int64_t start_sec() const { return start_sec_; }
    int start_ms() const { return start_ms_; }

private:
    std::list<Timer> timers_;
    // Per id the element in timers_; a free id's slot holds timers_.end().
    std::vector<std::list<Timer>::iterator> by_id_;
    std::vector<unsigned> free_ids_;  // a stack: the last cancelled id is reused first
    int64_t start_sec_ = 0;
    int start_ms_ = 0;
};

}  // namespace zarn
