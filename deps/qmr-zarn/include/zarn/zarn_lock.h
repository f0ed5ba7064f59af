#pragma once

#include <atomic>
#include <cstdint>

namespace zarn {

// Kinds of a zarn::Mutex. The "lazy" kinds initialise themselves at the first
// lock, so a mutex can be plain static data with no set-up call.
enum MutexKind : int32_t {
    MUTEX_EVENT_LAZY = 0,             // event kind, not yet initialised (all-zero mutex)
    MUTEX_EVENT = 1,                  // event kind: not recursive
    MUTEX_CRITICAL_SECTION_LAZY = 2,  // recursive kind, not yet initialised
    MUTEX_CRITICAL_SECTION = 3,       // recursive kind: the holder may lock it again
};

// A mutex of one of two implementations. The event kind admits the first
// locker at once and queues every later one on an auto-reset event; a second
// lock by its holder waits for ever. The critical-section kind is recursive.
//
//     static zarn::Mutex g_lock{zarn::MUTEX_CRITICAL_SECTION_LAZY};
struct Mutex {
    constexpr explicit Mutex(int32_t initial_kind = MUTEX_EVENT_LAZY) noexcept
        : kind(initial_kind), count(0), impl(nullptr) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    std::atomic<int32_t> kind;
    std::atomic<int32_t> count;  // event kind: threads holding or waiting
    std::atomic<void*> impl;     // the platform object (event or recursive lock)
};

// Each returns 0 or an error number.
int MutexInit(Mutex* mutex, bool critical_section);
int MutexLock(Mutex* mutex);
int MutexUnlock(Mutex* mutex);
void MutexDestroy(Mutex* mutex);

}  // namespace zarn
