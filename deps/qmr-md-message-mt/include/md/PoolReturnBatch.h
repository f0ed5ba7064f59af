#pragma once

#include <cstddef>
#include <memory>

#include "md/MD_Export.h"

namespace MD {

// Hands pooled objects back in batches. While a PoolReturnBatch lives on a thread, the pooled
// objects that messages give back on that thread (byte buffers, indexes, message objects, and
// anything else that asks) are collected instead of being pushed into their pools one by one;
// when the outermost batch of the thread ends (or once it holds 4096 objects), each pool gets
// its objects at once, under one lock. A thread that frees many messages made on another thread
// (the application thread dispatching what the data path decoded) so takes each pool's lock once
// per batch instead of once per message. The reference count is not batched: each object
// carries its own reference to its pool, which the batch keeps with the object and releases,
// one by one, after the pool has taken the objects back.
//
// Batches nest: only the outermost one hands back. Without a batch every return is immediate.
class MD_API PoolReturnBatch {
public:
    PoolReturnBatch();
    ~PoolReturnBatch();
    PoolReturnBatch(const PoolReturnBatch&) = delete;
    PoolReturnBatch& operator=(const PoolReturnBatch&) = delete;

    // Gives `count` objects back to `pool`; must not throw.
    using GiveMany = void (*)(void* pool, void* const* objects, size_t count);

    // For the pools: keeps `object` for `pool` until the batch ends, together with `keep` (the
    // reference that keeps the pool alive, moved from only when the object was kept). False,
    // with nothing changed, when no batch is open on this thread (or memory ran out): the
    // caller then gives the object back itself.
    static bool defer(void* pool, GiveMany give, void* object,
                      std::shared_ptr<void>& keep) noexcept;
};

}  // namespace MD
