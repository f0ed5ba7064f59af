/*
 * Builds a condition variable from a semaphore and a count of waiters. CondWait, called with the
 * mutex held, counts itself, releases the mutex and blocks; SemPost signals only when that count
 * is above zero. SemCreate must succeed first, since the other calls test the semaphore pointer.
 */
#include "zarn/zarn_sync.h"

#include <errno.h>

#include "platform/sync_posix.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

int SemCreate(Condition* cond) {
    if (cond == nullptr) {
        return kErrInvalidArgument;
    }
    cond->waiters.store(0, std::memory_order_relaxed);
    platform::Semaphore* sem = nullptr;
    const int rc = platform::semaphore_create(&sem);
    if (rc != 0) {
        return rc;
    }
    cond->sem = sem;
    return 0;
}

int SemPost(Condition* cond) {
    if (cond == nullptr || cond->sem == nullptr) {
        return kErrInvalidArgument;
    }
    // Because such a post is lost, a poster changes the shared state under the mutex first, and a
    // waiter checks that state before waiting.
    if (cond->waiters.load(std::memory_order_acquire) <= 0) {
        return 0;  // nobody waits: the post is not kept
    }
    const int rc = platform::semaphore_post(static_cast<platform::Semaphore*>(cond->sem));
    return rc == 0 ? 0 : rc;
}

int CondWait(Condition* cond, Mutex* mutex, int timeout_ms) {
    if (cond == nullptr || cond->sem == nullptr || mutex == nullptr) {
        return kErrInvalidArgument;
    }
    // Counted while the mutex is still held, so a poster that takes the mutex
    // afterwards sees this waiter.
    cond->waiters.fetch_add(1, std::memory_order_acq_rel);
    MutexUnlock(mutex);
    const int rc =
        platform::semaphore_wait(static_cast<platform::Semaphore*>(cond->sem), timeout_ms);
    cond->waiters.fetch_sub(1, std::memory_order_acq_rel);
    // Retaken on timeout and failure too, so the caller owns the mutex whatever the wait returned.
    MutexLock(mutex);
    if (rc == 0) {
        return 0;
    }
    return rc == ETIMEDOUT ? kErrTimedOut : rc;
}

int SemClose(Condition* cond) {
    if (cond != nullptr && cond->sem != nullptr) {
        platform::semaphore_destroy(static_cast<platform::Semaphore*>(cond->sem));
        cond->sem = nullptr;
    }
    return 0;
}

}  // namespace zarn
