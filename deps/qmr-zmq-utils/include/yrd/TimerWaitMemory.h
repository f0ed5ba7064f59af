#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace yrd {

// Room for the completion handlers of one timer's waits, so that arming the timer takes nothing
// from the heap. Boost.Asio recycles a wait's memory only for waits armed on the thread that runs
// the timers; a timer that other threads arm (a notification queue's flush tick, armed by the
// thread that fills the queue) would otherwise allocate at every arming. A cancelled wait keeps its
// room until its handler has run, so there is room for a few waits at once; beyond them, or for a
// handler too large for a slot, the heap serves. Every wait holds the memory through its allocator
// (TimerManager::asyncWait), so the memory outlives a wait that ends after its timer's owner went.
// Any thread may allocate and free.
class TimerWaitMemory {
public:
    static constexpr size_t SLOTS = 4;
    static constexpr size_t SLOT_SIZE = 256;

    TimerWaitMemory() = default;
    TimerWaitMemory(const TimerWaitMemory&) = delete;
    TimerWaitMemory& operator=(const TimerWaitMemory&) = delete;

    // A free slot when `size` fits one, else the heap's.
    void* allocate(size_t size);
    void deallocate(void* p) noexcept;

    // The allocator a wait's handler names (its allocator_type), for Boost.Asio to make the wait
    // in this memory.
    template <typename T>
    class Allocator {
    public:
        using value_type = T;

        explicit Allocator(std::shared_ptr<TimerWaitMemory> memory) noexcept
            : memory_(std::move(memory)) {}
        template <typename U>
        Allocator(const Allocator<U>& other) noexcept : memory_(other.memory_) {}

        T* allocate(size_t n) { return static_cast<T*>(memory_->allocate(sizeof(T) * n)); }
        void deallocate(T* p, size_t) noexcept { memory_->deallocate(p); }

        template <typename U>
        bool operator==(const Allocator<U>& other) const noexcept {
            return memory_ == other.memory_;
        }
        template <typename U>
        bool operator!=(const Allocator<U>& other) const noexcept {
            return memory_ != other.memory_;
        }

    private:
        template <typename>
        friend class Allocator;
        std::shared_ptr<TimerWaitMemory> memory_;
    };

private:
    struct alignas(std::max_align_t) Slot {
        unsigned char bytes[SLOT_SIZE];
    };

    Slot slots_[SLOTS];
    std::atomic<bool> used_[SLOTS] = {};
};

}  // namespace yrd
