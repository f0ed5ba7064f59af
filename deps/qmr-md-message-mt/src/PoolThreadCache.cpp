#include "md/PoolThreadCache.h"

#include <cstdint>
#include <cstring>

namespace MD {

namespace {

// A thread rarely takes from more pools than a message needs (its object, buffer and index) and
// the records that carry it.
constexpr size_t kPools = 8;
// Objects kept per pool; a refill, and a hand-back when the cache is full, move half of them.
constexpr size_t kCapacity = 64;
constexpr size_t kBatch = kCapacity / 2;

// The objects of one pool that a thread keeps, the last one given back on top.
struct Cached {
    const void* list = nullptr;
    std::shared_ptr<void> keep;  // the list, while this thread holds objects of it
    PoolThreadCache::TakeMany takeMany = nullptr;
    PoolThreadCache::GiveMany giveMany = nullptr;
    unsigned long long used = 0;  // when this thread last took from the pool
    size_t count = 0;
    void* objects[kCapacity];

    // Everything back to the list, which goes with its last reference.
    void release() noexcept {
        if (count != 0)
            giveMany(const_cast<void*>(list), objects, count);
        count = 0;
        list = nullptr;
        keep.reset();
    }
};

struct ThreadCache {
    Cached pools[kPools];
    unsigned long long clock = 0;

    ~ThreadCache();

    // The slot a pool's objects go to when it is free, so that finding them is one test.
    static size_t slotOf(const void* list) {
        return (reinterpret_cast<uintptr_t>(list) >> 6) % kPools;
    }

    Cached* find(const void* list) {
        Cached& first = pools[slotOf(list)];
        if (first.list == list)
            return &first;
        for (Cached& c : pools) {
            if (c.list == list)
                return &c;
        }
        return nullptr;
    }

    // A free slot (the pool's own when it is free), or the least recently used one, emptied.
    Cached& vacate(const void* list) {
        Cached* slot = &pools[slotOf(list)];
        if (slot->list != nullptr) {
            for (Cached& c : pools) {
                if (c.list == nullptr) {
                    slot = &c;
                    break;
                }
                if (c.used < slot->used)
                    slot = &c;
            }
        }
        if (slot->list != nullptr)
            slot->release();
        return *slot;
    }
};

thread_local ThreadCache t_cache;
// This thread's cache once it is made; null again once it is gone (thread exit), when later
// takes and returns on this thread go to the shared lists. Trivially destructible, so that it
// can still be read then, and a plain read on every take and return.
thread_local ThreadCache* t_live = nullptr;
thread_local bool t_gone = false;

ThreadCache* liveCache() {
    if (t_live == nullptr && !t_gone)
        t_live = &t_cache;
    return t_live;
}

// A thread's cached objects go back to their pools when it exits.
ThreadCache::~ThreadCache() {
    t_live = nullptr;
    t_gone = true;
    for (Cached& c : pools) {
        if (c.list != nullptr)
            c.release();
    }
}

}  // namespace

namespace {

// A take that the cache cannot serve at once: a thread whose cache is not made yet or is gone, a
// pool it does not cache yet, or an empty cache of the pool (refilled from the list).
[[gnu::noinline]] void* takeSlow(const std::shared_ptr<void>& list,
                                 PoolThreadCache::TakeMany takeMany,
                                 PoolThreadCache::GiveMany giveMany) {
    ThreadCache* cache = liveCache();
    if (cache == nullptr) {
        void* object = nullptr;
        return takeMany(list.get(), &object, 1) == 1 ? object : nullptr;
    }
    Cached* cached = cache->find(list.get());
    if (cached == nullptr) {
        cached = &cache->vacate(list.get());
        cached->list = list.get();
        cached->keep = list;
        cached->takeMany = takeMany;
        cached->giveMany = giveMany;
    }
    cached->used = ++cache->clock;
    if (cached->count == 0) {
        cached->count = takeMany(list.get(), cached->objects, kBatch);
        if (cached->count == 0)
            return nullptr;
    }
    return cached->objects[--cached->count];
}

// The older half of a full cache goes back to its list, under one lock.
[[gnu::noinline]] void handBack(Cached& cached) noexcept {
    cached.giveMany(const_cast<void*>(cached.list), cached.objects, kBatch);
    std::memmove(cached.objects, cached.objects + kBatch, (kCapacity - kBatch) * sizeof(void*));
    cached.count -= kBatch;
}

}  // namespace

void* PoolThreadCache::take(const std::shared_ptr<void>& list, TakeMany takeMany,
                            GiveMany giveMany) {
    if (ThreadCache* cache = t_live) {
        Cached* cached = cache->find(list.get());
        if (cached != nullptr && cached->count != 0) {
            cached->used = ++cache->clock;
            return cached->objects[--cached->count];
        }
    }
    return takeSlow(list, takeMany, giveMany);
}

bool PoolThreadCache::keep(const void* list, void* object) noexcept {
    // A thread that has never taken from a pool keeps nothing: its cache is not made for this.
    ThreadCache* cache = t_live;
    if (cache == nullptr)
        return false;
    Cached* cached = cache->find(list);
    if (cached == nullptr)
        return false;
    if (cached->count == kCapacity)
        handBack(*cached);
    cached->objects[cached->count++] = object;
    return true;
}

}  // namespace MD
