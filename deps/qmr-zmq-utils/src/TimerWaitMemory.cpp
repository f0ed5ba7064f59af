/*
 * Hands out memory from a fixed set of equal slots and falls back to the heap when a request is
 * too large or no slot is free.
 */
#include "yrd/TimerWaitMemory.h"

#include <new>

namespace yrd {

constexpr size_t TimerWaitMemory::SLOTS;
constexpr size_t TimerWaitMemory::SLOT_SIZE;

void* TimerWaitMemory::allocate(size_t size) {
    if (size <= SLOT_SIZE) {
        for (size_t i = 0; i < SLOTS; ++i) {
            // The load merely skips taken slots; the exchange claims one, so two threads never get
            // the same slot.
            if (!used_[i].load(std::memory_order_relaxed) &&
                !used_[i].exchange(true, std::memory_order_acquire)) {
                return slots_[i].bytes;
            }
        }
    }
    return ::operator new(size);
}

void TimerWaitMemory::deallocate(void* p) noexcept {
    for (size_t i = 0; i < SLOTS; ++i) {
        if (p == slots_[i].bytes) {
            // What the slot held is written before it is offered again.
            used_[i].store(false, std::memory_order_release);
            return;
        }
    }
    ::operator delete(p);
}

}  // namespace yrd
