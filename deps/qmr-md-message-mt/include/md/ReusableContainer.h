#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "md/MD_Export.h"
#include "md/PeakHold.h"
#include "md/PoolThreadCache.h"

namespace MD {

namespace detail {
// Used by the pools: deletes the objects a pool no longer needs (each with `destroy`) on a thread
// of the library's own that delivers nothing, and after a large release has the heap give its
// free pages back to the system there, at most once every few seconds. Takes the objects, leaving
// `objects` empty; deletes them at once when they cannot be handed over (the process exits).
MD_API void deleteLater(std::vector<void*>& objects, void (*destroy)(void*), bool large) noexcept;

// What the library knows of every pool's shared list: its lock, which a fork of the process waits
// for, so that the child never inherits it held by a thread that the child does not have; and
// whether the library's own thread is to look at it, which it then does every LOOK_MS.
struct PoolList {
    static constexpr long LOOK_MS = 500;

    std::mutex lock;
    // Under lock: the list holds, or held lately, many more idle objects than a pool always keeps.
    bool watched = false;
    // Called on the library's thread, without the lock: ends the list's trim period unless its
    // traffic ended one since the last call, hands over what that finds surplus, and returns
    // whether the list is still watched.
    bool (*look)(PoolList& list) noexcept = nullptr;
};
// A list is enrolled for its whole life: from its construction to the start of its destruction.
MD_API void enrol(PoolList& list) noexcept;
MD_API void leave(PoolList& list) noexcept;
// A list has become watched: the library's thread looks at the watched lists until none is.
MD_API void watchLists() noexcept;
// The time that the pools' trimming goes by: a steady clock (PoolTrimmer::useClock may replace it).
MD_API std::chrono::steady_clock::time_point trimClock() noexcept;
}  // namespace detail

// A last-in-first-out pool of heap objects: a shared list under a lock, and on each thread
// that takes from the pool a cache of its objects (PoolThreadCache), so that taking and giving
// back on that thread costs no lock per object. Objects are kept as they were returned (not
// reset), so that in steady state taking one allocates nothing.
//
// What a burst leaves idle is given back, whatever traffic follows: the shared list watches how
// low it gets over each trim period, and deletes the objects that stayed idle the whole period
// beyond what it keeps: enough for the busiest of its recent periods to have all it had in use at
// once again (what it had in use beyond the current period's busiest moment), and KEEP_IDLE at
// least. Recent are the last TRIM_WINDOW periods, and every period that ended within the last
// PeakHold::HOLD_SLOTS slots of PeakHold::SLOT_MS of the pools' clock (detail::trimClock): a peak
// is kept while it comes back within HOLD_SLOTS - 1 slots, and goes within HOLD_SLOTS of its last
// period. Objects
// in use for good hold no idle ones back: with no traffic a list comes down to KEEP_IDLE idle
// objects, however many stay in use.
// A period ends after TRIM_PERIOD objects taken from the list and returned to it, or, while the
// list holds many idle objects (from twice KEEP_IDLE until it is down to KEEP_IDLE), when the
// library's own thread finds that no period ended since it last looked (it looks every
// detail::PoolList::LOOK_MS): with little traffic or none, a period lasts about a second at most.
// A pipeline that runs at full speed has many objects in flight whenever a reader is held up for
// a moment, and few in between; deleting what a calm spell left idle would only make the next
// busy moment allocate them again, at about ten allocations for each message it holds. At full
// speed a period lasts a few milliseconds, so periods alone would forget such a peak at once:
// the time is what keeps it while it recurs within seconds. A backlog's surplus goes once its
// peak is out of both, within a few seconds of the catch-up whether traffic goes on at its usual
// level or stopped. The surplus is deleted on a thread of the library's own (detail::deleteLater),
// not on the thread that returned the last object: that one delivers data, and a backlog's surplus
// takes milliseconds to delete. After a release of RELEASE_AT or more at once that thread also has
// the heap give its free pages back to the system, which a heap does not do by itself for memory
// freed piecemeal. A pool that goes while its list holds RELEASE_AT or more objects hands them over
// the same way. A thread's cache is small and bounded, and goes back to the list when the thread
// ends.
template <typename T>
class ReusableContainer {
public:
    static constexpr size_t TRIM_PERIOD = 65536;
    static constexpr size_t KEEP_IDLE = 256;
    static constexpr size_t TRIM_WINDOW = 4;
    static constexpr size_t RELEASE_AT = 4096;

    // Objects a thread makes at once at most (see the constructor).
    static constexpr size_t MAX_STEP = 64;

    // `reserve`: room in the shared list from the start. `step`: how many objects a thread makes
    // at once when it finds none to take (at most MAX_STEP): they share one allocation, which goes
    // back to the heap with the last of them to be deleted. A pool whose busiest moments grow
    // by thousands of objects (a queue of decoded messages whose reader is held up) so grows at
    // one allocation per step instead of one per object; what it costs is the objects of a step
    // not in use yet, and a block that a kept object holds after the others of its step went.
    // 1, the default, makes each object on its own.
    explicit ReusableContainer(size_t reserve, size_t step = 1)
        : m_list(std::make_shared<List>(step)) {
        std::lock_guard<std::mutex> guard(list().lock);
        list().free.reserve(reserve);
    }

    // The objects of the shared list are deleted with it (or handed over, when many): now, or when
    // the last thread that still caches objects of this pool lets go of the list.
    ~ReusableContainer() = default;

    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

    // The last object this thread gave back, else one from the shared list (taken in batches),
    // else a new one (with the rest of its step going to the shared list).
    T* take() {
        if (void* object = PoolThreadCache::take(m_list, &List::takeMany, &List::giveMany))
            return static_cast<T*>(object);
        if (list().step > 1)
            return makeStep();
        T* const made = new T();
        list().owned.fetch_add(1, std::memory_order_relaxed);
        return made;
    }

    // Keeps the object in the shared list. Called from destructors, so it never throws: an
    // object the list has no room for is deleted instead.
    void give(T* object) noexcept {
        void* const one = object;
        List::giveMany(m_list.get(), &one, 1);
    }

    // An object its user is done with: kept for this thread's next take when this thread takes
    // from the pool, given to the shared list otherwise.
    void release(T* object) noexcept {
        if (!PoolThreadCache::keep(m_list.get(), object))
            give(object);
    }

    // Keeps `count` objects (each a T*) in the shared list under one lock: a batch handed back
    // at once by PoolReturnBatch. The same rule as give for objects the list has no room for.
    static void giveManyTo(void* pool, void* const* objects, size_t count) noexcept {
        List::giveMany(static_cast<ReusableContainer*>(pool)->m_list.get(), objects, count);
    }

private:
    // The memory of the objects of one step.
    struct Block {
        std::atomic<size_t> live;  // objects not deleted yet
    };
    // An object made in a block, behind the address of its block.
    struct Slot {
        Block* block;
        alignas(T) unsigned char object[sizeof(T)];
    };
    static_assert(alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned object");
    static constexpr size_t kSlotsAt =
        (sizeof(Block) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);

    // Makes a step's objects in one block: the first for the caller, the others into the list.
    T* makeStep() {
        const size_t step = list().step;
        void* const memory = ::operator new(kSlotsAt + step * sizeof(Slot));
        Block* const block = new (memory) Block{{0}};
        Slot* const slots = reinterpret_cast<Slot*>(static_cast<unsigned char*>(memory) + kSlotsAt);
        size_t made = 0;
        try {
            for (; made < step; ++made) {
                slots[made].block = block;
                new (slots[made].object) T();
            }
        } catch (...) {
            if (made == 0) {
                ::operator delete(memory);
                throw;
            }
            // What was made serves; the rest of the block stays unused.
        }
        block->live.store(made, std::memory_order_relaxed);
        list().owned.fetch_add(made, std::memory_order_relaxed);
        void* rest[MAX_STEP];
        for (size_t i = 1; i < made; ++i)
            rest[i - 1] = slots[i].object;
        if (made > 1)
            List::giveMany(m_list.get(), rest, made - 1);
        return std::launder(reinterpret_cast<T*>(slots[0].object));
    }

    // Deletes an object made on its own / in a block, which goes with its last object.
    static void destroyOne(void* object) noexcept { delete static_cast<T*>(object); }
    static void destroyInBlock(void* object) noexcept {
        Slot* const slot =
            reinterpret_cast<Slot*>(static_cast<unsigned char*>(object) - offsetof(Slot, object));
        Block* const block = slot->block;
        static_cast<T*>(object)->~T();
        if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1)
            ::operator delete(static_cast<void*>(block));
    }

    struct List : detail::PoolList {
        std::vector<void*> free;  // each a T*; void* so that its storage can go with a surplus
        size_t operations = 0;    // objects taken and returned in the current period
        size_t low = 0;           // the fewest idle objects in the current period
        // The objects the pool made and has not deleted: in the list, in thread caches, in use.
        std::atomic<size_t> owned{0};
        // The most objects in use at once in each of the last TRIM_WINDOW periods.
        size_t busiest[TRIM_WINDOW] = {};
        size_t periods = 0;
        // The most objects in use at once in the periods that ended in the last few seconds.
        PeakHold held;
        bool periodEnded = false;  // by traffic, since the library's thread last looked

        // How many objects a thread makes at once (ReusableContainer's constructor).
        const size_t step;

        explicit List(size_t makeAtOnce)
            : step(makeAtOnce < 1          ? 1
                   : makeAtOnce > MAX_STEP ? MAX_STEP
                                           : makeAtOnce) {
            look = &List::lookAt;
            detail::enrol(*this);
        }

        ~List() {
            detail::leave(*this);
            // Many objects (a consumer that goes after a backlog) go like a backlog's surplus.
            if (free.size() >= RELEASE_AT) {
                deleteAll(free);
                return;
            }
            for (size_t i = free.size(); i > 0; --i)
                destroy(free[i - 1]);
        }

        List(const List&) = delete;
        List& operator=(const List&) = delete;

        static size_t takeMany(void* list, void** out, size_t max) {
            List& self = *static_cast<List*>(list);
            std::vector<void*> idle;  // handed over after the lock
            size_t n = 0;
            {
                std::lock_guard<std::mutex> guard(self.lock);
                n = self.free.size() < max ? self.free.size() : max;
                const size_t first = self.free.size() - n;
                for (size_t i = 0; i < n; ++i)
                    out[i] = self.free[first + i];
                self.free.resize(first);
                if (self.free.size() < self.low)
                    self.low = self.free.size();
                self.count_operations(n, idle);
            }
            self.deleteAll(idle);
            return n;
        }

        static void giveMany(void* list, void* const* objects, size_t count) noexcept {
            List& self = *static_cast<List*>(list);
            std::vector<void*> idle;
            size_t kept = 0;
            bool watch = false;
            try {
                std::lock_guard<std::mutex> guard(self.lock);
                for (; kept < count; ++kept)
                    self.free.push_back(objects[kept]);
                self.count_operations(count, idle);
                // Watched from twice what it keeps (and until it is down to that), so that a
                // list that hovers about KEEP_IDLE does not start and stop being watched.
                if (!self.watched && self.free.size() > 2 * KEEP_IDLE)
                    self.watched = watch = true;
            } catch (...) {
                self.owned.fetch_sub(count - kept, std::memory_order_relaxed);
                for (; kept < count; ++kept)
                    self.destroy(objects[kept]);
            }
            if (watch)
                detail::watchLists();
            self.deleteAll(idle);
        }

        // On the library's thread, every detail::PoolList::LOOK_MS while the list is watched.
        static bool lookAt(detail::PoolList& list) noexcept {
            List& self = static_cast<List&>(list);
            std::vector<void*> idle;
            bool watched = false;
            {
                std::lock_guard<std::mutex> guard(self.lock);
                if (!self.watched)
                    return false;
                if (self.periodEnded)
                    self.periodEnded = false;  // traffic ends the periods
                else
                    self.end_period(idle);
                self.watched = watched = self.free.size() > KEEP_IDLE;
            }
            self.deleteAll(idle);
            return watched;
        }

        // Called with the lock held, for `count` objects taken or returned: ends the period once
        // it has seen TRIM_PERIOD of them.
        void count_operations(size_t count, std::vector<void*>& idle) noexcept {
            operations += count;
            if (operations < TRIM_PERIOD)
                return;
            periodEnded = true;
            end_period(idle);
        }

        // Called with the lock held. The objects that stayed idle throughout the period (the
        // fewest the list held, beyond what it keeps) move to `idle` (empty when called), the
        // least recently used first, for the caller to hand over once the lock is released.
        void end_period(std::vector<void*>& idle) noexcept {
            // When the list was at its lowest, every object it did not hold was in use (objects
            // made later were made because it was empty, and are in use too).
            const size_t total = owned.load(std::memory_order_relaxed);
            const size_t in_use = total > low ? total - low : 0;
            busiest[periods++ % TRIM_WINDOW] = in_use;
            const size_t heldPeak = held.note(in_use);
            // At that moment the list keeps idle what the busiest recent period had in use beyond
            // this one (KEEP_IDLE at least), so that such a period can come back without making
            // objects: what this one had in use is still in use or back in the list beside them.
            // Keeping the busiest period's whole count instead would keep as many objects idle
            // for good as the application holds for good.
            size_t peak = heldPeak > in_use ? heldPeak : in_use;
            for (size_t busy : busiest)
                peak = busy > peak ? busy : peak;
            const size_t keep = peak - in_use > KEEP_IDLE ? peak - in_use : KEEP_IDLE;
            if (low > keep) {
                const size_t surplus = low - keep;
                try {
                    // The surplus is the front of the list. The thread that ends a period by
                    // traffic delivers data, and a copy of a backlog's list (megabytes of fresh
                    // pages for the heap to find, under the list's lock) stalls it and every thread
                    // waiting for the lock: only the smaller part is copied. When the surplus is
                    // the larger, it leaves in the list's own storage and what stays moves to
                    // storage of its own size.
                    const size_t stay = free.size() - surplus;
                    if (stay <= surplus) {
                        std::vector<void*> kept;
                        kept.reserve(stay + KEEP_IDLE);
                        kept.assign(free.begin() + static_cast<std::ptrdiff_t>(surplus),
                                    free.end());
                        free.resize(surplus);
                        idle.swap(free);
                        free.swap(kept);
                    } else {
                        idle.assign(free.begin(),
                                    free.begin() + static_cast<std::ptrdiff_t>(surplus));
                        // The list's own storage goes too when it is far larger than what stays.
                        // Every copy is made before the list changes, so that a copy the heap
                        // cannot make leaves every object in the list.
                        if (free.capacity() > 4 * (stay + KEEP_IDLE)) {
                            std::vector<void*>(free.begin() + static_cast<std::ptrdiff_t>(surplus),
                                               free.end())
                                .swap(free);
                        } else {
                            free.erase(free.begin(),
                                       free.begin() + static_cast<std::ptrdiff_t>(surplus));
                        }
                    }
                    owned.fetch_sub(surplus, std::memory_order_relaxed);
                } catch (...) {
                    idle.clear();  // no memory to spare for this: kept until the next period
                }
            }
            operations = 0;
            low = free.size();
        }

        void (*destroyer() const)(void*) noexcept {
            return step > 1 ? &ReusableContainer::destroyInBlock : &ReusableContainer::destroyOne;
        }
        void destroy(void* object) const noexcept { destroyer()(object); }

        void deleteAll(std::vector<void*>& objects) const noexcept {
            if (!objects.empty())
                detail::deleteLater(objects, destroyer(), objects.size() >= RELEASE_AT);
        }
    };

    List& list() const { return *static_cast<List*>(m_list.get()); }

    std::shared_ptr<void> m_list;  // a List, shared with the thread caches that hold its objects
};

}  // namespace MD
