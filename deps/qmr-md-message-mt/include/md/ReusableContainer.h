#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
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
// Storage for a list of at least `atLeast` objects into `out` (empty when called) from what the
// pools' thread kept of the lists it was handed, so that finding a surplus in steady state takes
// nothing from the heap; `out` may stay smaller when none is that large (or none is kept).
MD_API void spareList(std::vector<void*>& out, size_t atLeast) noexcept;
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
// level or stopped.
// A pool that makes its objects in steps serves a data path, whose busiest moments are a reader
// held up by the scheduler for a few milliseconds: the next such moment is often deeper than any
// recent one, by a few more milliseconds of traffic (thousands of objects at full speed). Such a
// pool keeps objects made ahead of its recent peak: four times the peak, MAX_AHEAD at most
// (`ahead`); while its traffic flows, the peak that sizes that room, and that it keeps, is the
// busiest of the last half minute unless a backlog's, since a flood's hold-ups vary threefold from
// one second to the next and the room would otherwise go and be made again with them. When a period
// ends with fewer than a quarter of that made beyond the peak, the thread that ended it makes the
// pool up to peak + ahead, in whole steps, outside the lock; it gives back only what exceeds the
// peak's need and ahead by half of ahead again. Objects made ahead are readied for use (see
// readyAhead), so that their first use takes nothing from the heap either. What that costs is at
// most MAX_AHEAD objects beyond a peak (and half as many again), for the half minute after a
// flood's deepest moment while traffic goes on, and for the seconds the peak is kept once it calms
// or stops. The surplus is deleted on a thread of the library's own (detail::deleteLater), not on
// the thread that returned the last object: that one delivers data, and a backlog's surplus takes
// milliseconds to delete. That thread keeps a few of the lists a surplus leaves in, for the next
// surplus to leave in (detail::spareList), and deletes what it finds itself on a look of a quiet
// list at once, unless it is a backlog's: in steady state, giving a surplus back takes nothing from
// the heap. After a release of RELEASE_AT or more at once that thread also has the heap give its
// free pages back to the system, which a heap does not do by itself for memory freed piecemeal. A
// pool that goes while its list holds RELEASE_AT or more objects hands them over the same way. A
// thread's cache is small and bounded, and goes back to the list when the thread ends.
template <typename T>
class ReusableContainer {
public:
    static constexpr size_t TRIM_PERIOD = 65536;
    static constexpr size_t KEEP_IDLE = 256;
    static constexpr size_t TRIM_WINDOW = 4;
    static constexpr size_t RELEASE_AT = 4096;
    // The most objects a pool that makes objects in steps keeps made beyond its recent peak.
    static constexpr size_t MAX_AHEAD = 8192;
    // While traffic flows, the room ahead follows the busiest moment of the last
    // PeakHold::HOLD_SLOTS slots of this many ms (24 to 30 s) rather than of the last seconds.
    static constexpr long long AHEAD_SLOT_MS = 6000;
    // Objects taken and returned between two looks of the library's thread from which a list's
    // traffic counts as flowing (some 16,000 a second).
    static constexpr size_t FLOWING_OPERATIONS = TRIM_PERIOD / 8;

    // Objects a thread makes at once at most (see the constructor).
    static constexpr size_t MAX_STEP = 64;
    // A list's storage is made smaller after a surplus only from this many objects (64 kB): below
    // that, what it would give back is not worth a copy.
    static constexpr size_t SHRINK_FROM = 8192;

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

    // An object made in a step is readied for use: a type whose objects take memory at their
    // first use (an index's table) defines `static size_t ready_bytes() noexcept`, what one object
    // takes now, and `void make_ready(void* memory, size_t bytes) noexcept`, which takes that
    // memory (16-byte aligned, valid while the object lives, never freed by it) when it is enough.
    // The step's block holds that memory beside the objects, so that readying costs no allocation
    // of its own and an object's first use takes nothing from the heap. Others need nothing.
    template <typename U>
    static auto readyBytes(int) noexcept -> decltype(U::ready_bytes()) {
        return U::ready_bytes();
    }
    template <typename U>
    static size_t readyBytes(long) noexcept {
        return 0;
    }
    template <typename U>
    static auto readyAhead(U& object, void* memory, size_t bytes, int) noexcept
        -> decltype(object.make_ready(memory, bytes), void()) {
        object.make_ready(memory, bytes);
    }
    template <typename U>
    static void readyAhead(U&, void*, size_t, long) noexcept {}

    // Makes `step` objects in one block, each readied, into `out`; how many (the rest of the
    // block stays unused when a constructor throws). Throws when it can make none.
    static size_t makeBlock(size_t step, void** out) {
        const size_t ready = (readyBytes<T>(0) + 15) / 16 * 16;
        const size_t readyAt = (kSlotsAt + step * sizeof(Slot) + 15) / 16 * 16;
        void* const memory =
            ::operator new(ready == 0 ? kSlotsAt + step * sizeof(Slot) : readyAt + step * ready);
        Block* const block = new (memory) Block{{0}};
        Slot* const slots = reinterpret_cast<Slot*>(static_cast<unsigned char*>(memory) + kSlotsAt);
        size_t made = 0;
        try {
            for (; made < step; ++made) {
                slots[made].block = block;
                T* const object = new (slots[made].object) T();
                if (ready != 0)
                    readyAhead(*object,
                               static_cast<unsigned char*>(memory) + readyAt + made * ready, ready,
                               0);
                out[made] = object;
            }
        } catch (...) {
            if (made == 0) {
                ::operator delete(memory);
                throw;
            }
        }
        block->live.store(made, std::memory_order_relaxed);
        return made;
    }

    // Makes a step's objects in one block: the first for the caller, the others into the list.
    T* makeStep() {
        void* made[MAX_STEP];
        const size_t count = makeBlock(list().step, made);
        list().owned.fetch_add(count, std::memory_order_relaxed);
        if (count > 1)
            List::giveMany(m_list.get(), made + 1, count - 1);
        return static_cast<T*>(made[0]);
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
        // The same over the last half minute, which the room ahead follows while traffic flows.
        PeakHold heldForAhead{AHEAD_SLOT_MS};
        bool periodEnded = false;  // by traffic, since the library's thread last looked
        // Objects to make ahead of need (a pool that makes objects in steps), by the thread that
        // ended the period that found them missing, once it has released the lock.
        size_t wanted = 0;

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
            size_t ahead = 0;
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
                std::swap(ahead, self.wanted);
            }
            self.deleteAll(idle);
            self.makeAhead(ahead);
            return n;
        }

        static void giveMany(void* list, void* const* objects, size_t count) noexcept {
            List& self = *static_cast<List*>(list);
            std::vector<void*> idle;
            size_t kept = 0;
            bool watch = false;
            size_t ahead = 0;
            try {
                std::lock_guard<std::mutex> guard(self.lock);
                for (; kept < count; ++kept)
                    self.free.push_back(objects[kept]);
                self.count_operations(count, idle);
                std::swap(ahead, self.wanted);
                watch = self.watchIfMany();
            } catch (...) {
                self.owned.fetch_sub(count - kept, std::memory_order_relaxed);
                for (; kept < count; ++kept)
                    self.destroy(objects[kept]);
            }
            if (watch)
                detail::watchLists();
            self.deleteAll(idle);
            self.makeAhead(ahead);
        }

        // Called with the lock held: watches the list from twice what it keeps (and until it is
        // down to that), so that a list that hovers about KEEP_IDLE does not start and stop being
        // watched. True when it has just become watched: the caller tells the library's thread.
        bool watchIfMany() noexcept {
            if (watched || free.size() <= 2 * KEEP_IDLE)
                return false;
            watched = true;
            return true;
        }

        // Makes `count` objects ahead of need, in whole steps, without the lock, and adds them to
        // the list as objects idle the whole period, under those least recently used (the
        // first to go once the peak that asked for them is out of the window). What the heap
        // cannot give is not made: the pool then grows as objects are taken.
        void makeAhead(size_t count) noexcept {
            void* made[MAX_STEP];
            for (size_t done = 0; done < count;) {
                size_t n = 0;
                try {
                    n = makeBlock(step, made);
                } catch (...) {
                    return;
                }
                bool kept = false;
                bool watch = false;
                {
                    std::lock_guard<std::mutex> guard(lock);
                    try {
                        free.insert(free.begin(), made, made + n);
                        kept = true;
                        owned.fetch_add(n, std::memory_order_relaxed);
                        low += n;
                        watch = watchIfMany();
                    } catch (...) {
                    }
                }
                if (watch)
                    detail::watchLists();
                if (!kept) {
                    for (size_t i = 0; i < n; ++i)
                        destroy(made[i]);
                    return;
                }
                done += n;
            }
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
                    self.end_period(idle, true);
                // Objects wanted ahead are made by the traffic that needs them, not here.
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
        // `quiet`: called on the library's own thread for a list whose traffic ended no period
        // lately, which deletes a surplus smaller than a backlog's itself, here: no thread waits
        // long for the lock, and no list is made to hand it over.
        void end_period(std::vector<void*>& idle, bool quiet = false) noexcept {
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
            size_t keep = peak - in_use;
            size_t trimFrom = keep;
            if (step > 1) {
                // Made ahead of the peak: kept, given back only well beyond it, and made again
                // when fewer than a quarter are left. While traffic flows, the room is sized for
                // the busiest moment of the last half minute: sized for the last seconds only, it
                // went with a deep moment and was made again at the next one, hundreds of
                // allocations in the middle of a flood whose hold-ups vary threefold. Once the
                // list's traffic is little or none (the library's own look finds fewer than
                // FLOWING_OPERATIONS since the last), it is sized for the last seconds again, so
                // that a consumer whose traffic calms or stops keeps no room for a flood that
                // ended.
                // A moment deeper than the last seconds' peak by more than 2 * MAX_AHEAD is a
                // backlog's, not a hold-up's: it sizes nothing beyond the last seconds.
                const size_t lasting = heldForAhead.note(in_use);
                const bool flowing = !quiet || operations >= FLOWING_OPERATIONS;
                const size_t sizedFor =
                    flowing && lasting > peak && lasting - peak <= 2 * MAX_AHEAD ? lasting : peak;
                const size_t ahead = 4 * sizedFor < MAX_AHEAD ? 4 * sizedFor : MAX_AHEAD;
                // ... and so is what the flood's deepest moment had in use.
                keep += sizedFor - peak + ahead;
                trimFrom = keep + ahead / 2;
                // The library's own look makes nothing ahead beyond what the last seconds ask
                // for: only the periods of a flood make the room for the last half minute.
                const size_t toMake = quiet ? (4 * peak < MAX_AHEAD ? 4 * peak : MAX_AHEAD) : ahead;
                wanted = total < peak + toMake / 4
                             ? (peak + toMake - total + step - 1) / step * step
                             : 0;
            }
            keep = keep > KEEP_IDLE ? keep : KEEP_IDLE;
            trimFrom = trimFrom > keep ? trimFrom : keep;
            if (low > trimFrom) {
                const size_t surplus = low - keep;
                if (quiet && surplus < RELEASE_AT) {
                    for (size_t i = 0; i < surplus; ++i)
                        destroy(free[i]);
                    free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(surplus));
                    owned.fetch_sub(surplus, std::memory_order_relaxed);
                    operations = 0;
                    low = free.size();
                    return;
                }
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
                        spareOf(kept, stay + KEEP_IDLE);
                        kept.assign(free.begin() + static_cast<std::ptrdiff_t>(surplus),
                                    free.end());
                        free.resize(surplus);
                        idle.swap(free);
                        free.swap(kept);
                    } else {
                        detail::spareList(idle, surplus);
                        idle.assign(free.begin(),
                                    free.begin() + static_cast<std::ptrdiff_t>(surplus));
                        // The list's own storage goes too when it is far larger than what stays
                        // and worth giving back. Every copy is made before the list changes, so
                        // that a copy the heap cannot make leaves every object in the list.
                        if (free.capacity() > 4 * (stay + KEEP_IDLE) &&
                            free.capacity() > SHRINK_FROM) {
                            std::vector<void*> kept;
                            spareOf(kept, stay + KEEP_IDLE);
                            kept.assign(free.begin() + static_cast<std::ptrdiff_t>(surplus),
                                        free.end());
                            kept.swap(free);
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

        // Storage for at least `atLeast` objects, from the spares when one is that large.
        static void spareOf(std::vector<void*>& out, size_t atLeast) {
            detail::spareList(out, atLeast);
            if (out.capacity() < atLeast)
                out.reserve(atLeast);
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
