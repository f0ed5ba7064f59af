/*
 * Recursive locks, auto-reset events and counting semaphores over pthreads and POSIX semaphores,
 * plus a sleep. Each object lives on the heap: create stores the pointer only once everything in
 * it is initialised, and destroy frees it, so no thread may still be using it then. An event
 * remembers at most one set, while a semaphore counts its posts.
 */
#include "platform/sync_posix.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <new>

namespace zarn {
namespace platform {

struct RecursiveLock {
    pthread_mutex_t mutex;
};

int recursive_lock_create(RecursiveLock** out) {
    RecursiveLock* lock = new (std::nothrow) RecursiveLock;
    if (lock == nullptr) {
        return ENOMEM;
    }
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc == 0) {
        // The owning thread may enter again without deadlock, and must leave as often as it
        // entered.
        rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        if (rc == 0) {
            rc = pthread_mutex_init(&lock->mutex, &attr);
        }
        pthread_mutexattr_destroy(&attr);
    }
    if (rc != 0) {
        delete lock;
        return rc;
    }
    *out = lock;
    return 0;
}

void recursive_lock_enter(RecursiveLock* lock) {
    pthread_mutex_lock(&lock->mutex);
}

void recursive_lock_leave(RecursiveLock* lock) {
    pthread_mutex_unlock(&lock->mutex);
}

void recursive_lock_destroy(RecursiveLock* lock) {
    pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

// The mutex guards signalled, which alone decides whether a wait may end; cond only wakes sleepers
// to look at it.
struct Event {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool signalled;
};

int event_create(Event** out) {
    Event* event = new (std::nothrow) Event;
    if (event == nullptr) {
        return ENOMEM;
    }
    int rc = pthread_mutex_init(&event->mutex, nullptr);
    if (rc != 0) {
        delete event;
        return rc;
    }
    rc = pthread_cond_init(&event->cond, nullptr);
    if (rc != 0) {
        // The mutex already exists at this point, so it is undone before the memory goes.
        pthread_mutex_destroy(&event->mutex);
        delete event;
        return rc;
    }
    event->signalled = false;
    *out = event;
    return 0;
}

int event_wait(Event* event) {
    pthread_mutex_lock(&event->mutex);
    // Checked in a loop because a wake-up may be spurious, or another waiter may have taken the
    // set first. A set made earlier lets the wait through at once.
    while (!event->signalled) {
        pthread_cond_wait(&event->cond, &event->mutex);
    }
    event->signalled = false;  // auto-reset: this wait consumed the set
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int event_set(Event* event) {
    pthread_mutex_lock(&event->mutex);
    // Sets do not add up: two before a wait release one wait.
    event->signalled = true;
    // Waking one thread is enough, since only one can consume the set.
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

void event_destroy(Event* event) {
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    delete event;
}

struct Semaphore {
    sem_t sem;
};

int semaphore_create(Semaphore** out) {
    Semaphore* sem = new (std::nothrow) Semaphore;
    if (sem == nullptr) {
        return ENOMEM;
    }
    // Private to this process and starting at zero, so a wait blocks until the first post.
    if (sem_init(&sem->sem, 0, 0) != 0) {
        const int err = errno;
        delete sem;
        return err;
    }
    *out = sem;
    return 0;
}

// A negative timeout waits without limit; zero takes a post that is already there or returns
// ETIMEDOUT.
int semaphore_wait(Semaphore* sem, int timeout_ms) {
    if (timeout_ms < 0) {
        while (sem_wait(&sem->sem) != 0) {
            if (errno != EINTR) {
                return errno;
            }
        }
        return 0;
    }
    timespec deadline;
    // Must be the same clock as in sem_clockwait below; changes to the wall clock do not move it.
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    // Nanoseconds must stay below one second. Waiting 1500 ms from 10 s 700000000 ns gives 11 s
    // 1200000000 ns, carried to 12 s 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // A signal handler interrupting the wait does not end it: the deadline is
    // absolute, so waiting again keeps the time limit.
    while (sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

int semaphore_post(Semaphore* sem) {
    return sem_post(&sem->sem) == 0 ? 0 : errno;
}

void semaphore_destroy(Semaphore* sem) {
    sem_destroy(&sem->sem);
    delete sem;
}

void sleep_ms(int ms) {
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the rest.
    // A negative ms fails with EINVAL and returns at once.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
}  // namespace zarn
