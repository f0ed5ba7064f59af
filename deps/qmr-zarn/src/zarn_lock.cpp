/*
 * Implements a mutex that can start in a lazy state and get its platform object on the first lock.
 * kind says what impl points to, an event or a recursive lock, and is the field that publishes
 * impl to other threads. MutexLock turns a lazy mutex into a real one under the global lock, and
 * MutexDestroy puts it back to lazy, so it can be locked again later.
 */
#include "zarn/zarn_lock.h"

#include "once_internal.h"
#include "platform/sync_posix.h"
#include "zarn/zarn_once.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

namespace {

// Keeps a failed step from returning 0, which callers would take for success.
int nonzero(int err) {
    return err != 0 ? err : -1;
}

}  // namespace

int MutexInit(Mutex* mutex, bool critical_section) {
    if (mutex == nullptr) {
        return kErrInvalidArgument;
    }
    if (critical_section) {
        platform::RecursiveLock* lock = nullptr;
        const int rc = platform::recursive_lock_create(&lock);
        if (rc != 0) {
            return nonzero(rc);
        }
        mutex->impl.store(lock, std::memory_order_relaxed);
        // Stored last with release, so a thread that loads this kind with acquire also sees impl.
        mutex->kind.store(MUTEX_CRITICAL_SECTION, std::memory_order_release);
        return 0;
    }
    mutex->count.store(0, std::memory_order_relaxed);
    mutex->impl.store(nullptr, std::memory_order_relaxed);
    // If creating the event fails, the mutex stays lazy and a later MutexLock tries again.
    mutex->kind.store(MUTEX_EVENT_LAZY, std::memory_order_relaxed);
    platform::Event* event = nullptr;
    const int rc = platform::event_create(&event);
    if (rc != 0) {
        return nonzero(rc);
    }
    mutex->impl.store(event, std::memory_order_relaxed);
    mutex->kind.store(MUTEX_EVENT, std::memory_order_release);
    return 0;
}

int MutexLock(Mutex* mutex) {
    if (mutex == nullptr) {
        return kErrInvalidArgument;
    }
    int32_t kind = mutex->kind.load(std::memory_order_acquire);
    if (kind == MUTEX_EVENT_LAZY || kind == MUTEX_CRITICAL_SECTION_LAZY) {
        const int init_rc = library_init();
        // Only the global lock is needed here; a failure later in the
        // initialisation (the random engine) must not stop mutexes working.
        platform::RecursiveLock* global = once_global_lock();
        if (global == nullptr) {
            return nonzero(init_rc);
        }
        int rc = 0;
        platform::recursive_lock_enter(global);
        // Another thread may have initialised the mutex while this one waited for the global lock;
        // a second MutexInit would replace an object already in use.
        kind = mutex->kind.load(std::memory_order_acquire);
        if (kind == MUTEX_EVENT_LAZY || kind == MUTEX_CRITICAL_SECTION_LAZY) {
            rc = MutexInit(mutex, kind == MUTEX_CRITICAL_SECTION_LAZY);
        }
        platform::recursive_lock_leave(global);
        if (rc != 0) {
            return rc;
        }
        kind = mutex->kind.load(std::memory_order_acquire);
    }
    void* impl = mutex->impl.load(std::memory_order_relaxed);
    if (kind == MUTEX_EVENT) {
        // count is the owner plus the waiters: the first locker moves it from 0 to 1 and goes on,
        // the second from 1 to 2 and waits. An owner locking again would wait for itself.
        if (mutex->count.fetch_add(1, std::memory_order_acq_rel) != 0) {
            platform::event_wait(static_cast<platform::Event*>(impl));
        }
        return 0;
    }
    if (kind == MUTEX_CRITICAL_SECTION) {
        platform::recursive_lock_enter(static_cast<platform::RecursiveLock*>(impl));
        return 0;
    }
    return kErrInvalidArgument;
}

int MutexUnlock(Mutex* mutex) {
    if (mutex == nullptr) {
        return 0;
    }
    const int32_t kind = mutex->kind.load(std::memory_order_acquire);
    void* impl = mutex->impl.load(std::memory_order_relaxed);
    if (kind == MUTEX_EVENT) {
        // A previous count of 1 means nobody waits; 2 or more means a waiter needs the event.
        if (mutex->count.fetch_sub(1, std::memory_order_acq_rel) > 1) {
            platform::event_set(static_cast<platform::Event*>(impl));
        }
    } else if (kind == MUTEX_CRITICAL_SECTION) {
        platform::recursive_lock_leave(static_cast<platform::RecursiveLock*>(impl));
    }
    return 0;
}

void MutexDestroy(Mutex* mutex) {
    if (mutex == nullptr) {
        return;
    }
    // No thread may hold or wait for the mutex here, since its platform object is about to go.
    const int32_t kind = mutex->kind.load(std::memory_order_acquire);
    void* impl = mutex->impl.load(std::memory_order_relaxed);
    if (kind == MUTEX_EVENT) {
        platform::event_destroy(static_cast<platform::Event*>(impl));
        mutex->impl.store(nullptr, std::memory_order_relaxed);
        mutex->count.store(0, std::memory_order_relaxed);
        mutex->kind.store(MUTEX_EVENT_LAZY, std::memory_order_release);
    } else if (kind == MUTEX_CRITICAL_SECTION) {
        platform::recursive_lock_destroy(static_cast<platform::RecursiveLock*>(impl));
        mutex->impl.store(nullptr, std::memory_order_relaxed);
        mutex->kind.store(MUTEX_CRITICAL_SECTION_LAZY, std::memory_order_release);
    }
}

}  // namespace zarn
