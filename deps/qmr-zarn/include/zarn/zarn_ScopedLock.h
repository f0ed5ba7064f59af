#pragma once

#include "zarn/zarn_lock.h"

namespace zarn {

// Holds a zarn::Mutex for the rest of a scope, so that an exception unlocks it.
class ScopedLock {
public:
    explicit ScopedLock(Mutex* mutex) : mutex_(mutex), locked_(MutexLock(mutex) == 0) {}
    ~ScopedLock() { unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Releases the mutex before the end of the scope; a second call does nothing.
    void unlock() {
        if (locked_) {
            locked_ = false;
            MutexUnlock(mutex_);
        }
    }
    bool locked() const { return locked_; }

private:
    Mutex* mutex_;
    bool locked_;
};

}  // namespace zarn
