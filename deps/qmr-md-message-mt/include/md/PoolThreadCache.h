#pragma once

#include <cstddef>
#include <memory>

#include "md/MD_Export.h"

namespace MD {

// Each thread's cache of pooled objects, so that a thread that makes a message per received
// frame does not take a pool's lock per object. A thread that takes from a pool keeps a few of
// its objects at hand: it refills them from the pool's shared list in batches, under one lock,
// and keeps the objects it gives back itself until it has too many, which go back in a batch.
// Objects given back on other threads go to the shared list (PoolReturnBatch batches those).
//
// A thread's cache serves a few pools at once; the least recently used one goes back to its list
// when another is needed. What a thread holds goes back to the shared lists when it exits. The
// cache holds a reference to each list it keeps objects of, so a list outlives its pool until
// then, and deletes its objects when the last reference goes.
class MD_API PoolThreadCache {
public:
    // Pops up to `max` objects from `list` into `out`, the last one returned to it last;
    // the number popped.
    using TakeMany = size_t (*)(void* list, void** out, size_t max);
    // Pushes `count` objects onto `list`; must not throw.
    using GiveMany = void (*)(void* list, void* const* objects, size_t count);

    // An object of `list`, from this thread's cache; null when the list has none either.
    static void* take(const std::shared_ptr<void>& list, TakeMany takeMany, GiveMany giveMany);
    // Keeps `object` for this thread's next take from `list`. False, with nothing kept, when
    // this thread does not take from `list`: the caller then gives the object back itself.
    static bool keep(const void* list, void* object) noexcept;
};

}  // namespace MD
