#pragma once

#include <cstddef>

#include "zarn/zarn_LogRecord.h"

namespace zarn {

// A stretch in which the calling thread holds a lock that a public function of the library can
// wait for (the logger mutex, the post-office lock). An application's code must not run there:
// the application's logging callback may wait for a lock of the application's whose holder waits
// in the library for this thread's lock, and neither would ever go on. So a sink that calls an
// application hands the records it receives in such a stretch to hold_back, and they reach the
// logger's sink of that moment once the thread has left its outermost stretch: on the same
// thread, in the order logged, one record per call, before the thread goes on.
//
// Stretches nest and are counted per thread: nothing of it is process-wide. The fork handlers take
// the logger's locks outside any stretch, and no fork is made inside one, so a forked child's
// thread starts outside any stretch with nothing held back.
class LogDeferral {
public:
    // A stretch for the object's scope: made just before the lock is taken, ended just after it
    // is released.
    LogDeferral() { enter(); }
    ~LogDeferral() { leave(); }
    LogDeferral(const LogDeferral&) = delete;
    LogDeferral& operator=(const LogDeferral&) = delete;

    // A stretch for a lock that is not held for one scope: one leave after each enter. The leave
    // that ends the outermost stretch hands on what was held back; an exception that the sink
    // throws there is dropped with the record that caused it.
    static void enter();
    static void leave();
    // Whether the calling thread is in a stretch.
    static bool active();
    // Whether the calling thread holds records back: what it logs next must follow them.
    static bool holding();
    // Keeps copies of the records for the end of the calling thread's outermost stretch; call it
    // in a stretch only. May throw std::bad_alloc, keeping none of them.
    static void hold_back(const LogRecord* records, size_t count);
};

}  // namespace zarn
