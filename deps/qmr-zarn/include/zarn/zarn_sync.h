#pragma once

#include <atomic>
#include <cstdint>

#include "zarn/zarn_lock.h"

namespace zarn {

// A condition used together with a zarn::Mutex: a counting semaphore and the
// number of threads waiting. A post wakes at most one waiter and is lost when
// nobody waits, so a waiter tests its own predicate under the mutex before and
// after each wait.
struct Condition {
    constexpr Condition() noexcept : waiters(0), sem(nullptr) {}
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    std::atomic<int32_t> waiters;
    void* sem;
};

// Each returns 0 or an error number.
int SemCreate(Condition* cond);
int SemPost(Condition* cond);
// Releases the held mutex, waits for a post for at most timeout_ms (below 0:
// without limit) and takes the mutex again. 0 when posted, kErrTimedOut (10060)
// on time-out, else the error.
int CondWait(Condition* cond, Mutex* mutex, int timeout_ms);
int SemClose(Condition* cond);

}  // namespace zarn
