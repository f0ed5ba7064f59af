#include "md/PoolReturnBatch.h"

#include <utility>
#include <vector>

namespace MD {

namespace {

// A batch rarely sees more than a few pools (those of the producers whose messages it frees).
constexpr size_t kMaxPools = 16;
// Returned early past this many, so that a long batch does not hold back a pool's objects.
constexpr size_t kMaxDeferred = 4096;

struct Group {
    void* pool = nullptr;
    PoolReturnBatch::GiveMany give = nullptr;
    std::vector<void*> objects;
};

// Per thread; its vectors keep their capacity from batch to batch, so a batch allocates
// nothing once it has seen its largest size.
struct ThreadBatch {
    size_t deferred = 0;
    size_t used = 0;  // groups in use
    Group groups[kMaxPools];
    std::vector<std::shared_ptr<void>> keeps;

    void flush() noexcept {
        for (size_t i = 0; i < used; ++i) {
            Group& group = groups[i];
            if (!group.objects.empty())
                group.give(group.pool, group.objects.data(), group.objects.size());
            group.objects.clear();
            group.pool = nullptr;
        }
        used = 0;
        deferred = 0;
        // The pools' references go after their objects: a pool whose owner is gone is destroyed
        // here, with the objects it just took.
        keeps.clear();
    }
};

thread_local ThreadBatch t_batch;
// Batches open on this thread. Apart from t_batch and trivially destructible, so that the test
// every return makes stays a plain read, also once t_batch is gone at thread exit.
thread_local int t_depth = 0;

}  // namespace

PoolReturnBatch::PoolReturnBatch() {
    ++t_depth;
}

PoolReturnBatch::~PoolReturnBatch() {
    if (--t_depth == 0)
        t_batch.flush();
}

namespace {

// Kept apart from the test that every return makes, so that a return outside a batch costs that
// test alone.
[[gnu::noinline]] bool deferInBatch(void* pool, PoolReturnBatch::GiveMany give, void* object,
                                    std::shared_ptr<void>& keep) noexcept {
    ThreadBatch& batch = t_batch;
    Group* group = nullptr;
    for (size_t i = 0; i < batch.used; ++i) {
        if (batch.groups[i].pool == pool) {
            group = &batch.groups[i];
            break;
        }
    }
    if (group == nullptr) {
        if (batch.used == kMaxPools)
            batch.flush();
        group = &batch.groups[batch.used++];
        group->pool = pool;
        group->give = give;
    }
    try {
        // Room first, so that nothing below can fail half-way.
        if (group->objects.size() == group->objects.capacity())
            group->objects.reserve(group->objects.empty() ? 64 : 2 * group->objects.size());
        if (keep && batch.keeps.size() == batch.keeps.capacity())
            batch.keeps.reserve(batch.keeps.empty() ? 64 : 2 * batch.keeps.size());
    } catch (...) {
        return false;
    }
    group->objects.push_back(object);
    if (keep)
        batch.keeps.push_back(std::move(keep));
    if (++batch.deferred >= kMaxDeferred)
        batch.flush();
    return true;
}

}  // namespace

bool PoolReturnBatch::defer(void* pool, GiveMany give, void* object,
                            std::shared_ptr<void>& keep) noexcept {
    return t_depth != 0 && deferInBatch(pool, give, object, keep);
}

}  // namespace MD
