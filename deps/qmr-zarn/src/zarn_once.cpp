#include "zarn/zarn_once.h"

#include <atomic>
#include <cstdint>

#include "once_internal.h"
#include "platform/sync_posix.h"
#include "platform/thread_posix.h"
#include "zarn/zarn_capi_rand_engine.h"
#include "zarn/zarn_fork.h"
#include "zarn/zarn_socket_errors.h"

namespace zarn {

namespace {

std::atomic<int32_t> g_done{0};
std::atomic<int32_t> g_spin{0};
// Thread that holds the spin lock, so that a call made from inside the
// initialisation on the same thread (a log line taking a fresh lazy mutex, say)
// returns instead of spinning on a lock its own thread holds.
std::atomic<uint64_t> g_spin_owner{0};
std::atomic<platform::RecursiveLock*> g_global_lock{nullptr};
// Set while a fork holds the spin lock (not when the thread that forks held it already).
bool g_spin_held_by_fork = false;

}  // namespace

platform::RecursiveLock* once_global_lock() {
    return g_global_lock.load(std::memory_order_acquire);
}

int library_init() {
    if (g_done.load(std::memory_order_acquire) != 0) {
        return 0;
    }
    const uint64_t self = platform::thread_current_id();
    if (g_spin_owner.load(std::memory_order_relaxed) == self) {
        return kErrWouldBlock;
    }
    while (g_spin.exchange(1, std::memory_order_acquire) != 0) {
        platform::sleep_ms(10);
    }
    g_spin_owner.store(self, std::memory_order_relaxed);

    int result = 0;
    if (g_done.load(std::memory_order_relaxed) == 0) {
        // BSD sockets need no start-up call, so the socket subsystem is ready.
        if (g_global_lock.load(std::memory_order_relaxed) == nullptr) {
            platform::RecursiveLock* lock = nullptr;
            result = platform::recursive_lock_create(&lock);
            if (result == 0) {
                g_global_lock.store(lock, std::memory_order_release);
            }
        }
        if (result == 0) {
            result = capi_rand_register();
        }
        if (result == 0) {
            g_done.store(1, std::memory_order_release);
        }
    }

    g_spin_owner.store(0, std::memory_order_relaxed);
    g_spin.store(0, std::memory_order_release);
    return result;
}

// An initialisation in progress finishes before the fork (it may log, so this is taken before the
// logger's lock), and a lazy mutex being made is made: neither lock is held in the child by a
// thread that the child does not have.
void library_init_before_fork() {
    const uint64_t self = platform::thread_current_id();
    g_spin_held_by_fork = g_spin_owner.load(std::memory_order_relaxed) != self;
    if (g_spin_held_by_fork) {
        while (g_spin.exchange(1, std::memory_order_acquire) != 0) {
            platform::sleep_ms(1);
        }
    }
    if (platform::RecursiveLock* lock = g_global_lock.load(std::memory_order_acquire)) {
        platform::recursive_lock_enter(lock);
    }
}

void library_init_after_fork_in_parent() {
    if (platform::RecursiveLock* lock = g_global_lock.load(std::memory_order_acquire)) {
        platform::recursive_lock_leave(lock);
    }
    if (g_spin_held_by_fork) {
        g_spin.store(0, std::memory_order_release);
    }
}

void library_init_after_fork_in_child() {
    // The global lock is held by the forking thread under the id it had in the parent, and a
    // recursive lock lets only its owner release it: a new one replaces it (the old one is left).
    if (g_global_lock.load(std::memory_order_acquire) != nullptr) {
        platform::RecursiveLock* fresh = nullptr;
        if (platform::recursive_lock_create(&fresh) == 0) {
            g_global_lock.store(fresh, std::memory_order_release);
        }
    }
    if (g_spin_held_by_fork) {
        g_spin.store(0, std::memory_order_release);
    }
}

}  // namespace zarn
