#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "md/PoolReturnBatch.h"
#include "md/ReusableContainer.h"

namespace MD {

// Raw storage for one object of at most ObjectSize bytes, with room in front for the pool it goes
// back to. A class whose objects are made often on one thread and freed on another (message
// objects, the data path's queued records) makes them in such storage through its own operator
// new/delete, so that in steady state no object takes memory from the heap and a producer with
// pools of its own shares no lock with other producers.
template <size_t ObjectSize>
struct PooledBlock {
    // Holds the pool's address and the reference that keeps the pool alive.
    static constexpr size_t kHeaderSize = 32;
    static constexpr size_t kObjectSize = ObjectSize;

    alignas(16) unsigned char bytes[kHeaderSize + kObjectSize];
};

// Makes and frees objects in blocks of type Storage (a PooledBlock or a class derived from one).
template <typename Storage>
class PooledStorage {
public:
    using Pool = ReusableContainer<Storage>;

    // Memory for an object of `size` bytes from `pool`, or from `fallback` when `pool` is empty;
    // a larger object (of a derived class) gets plain heap memory behind the same header.
    static void* make(std::size_t size, const std::shared_ptr<Pool>& pool, Pool& fallback) {
        if (size > Storage::kObjectSize) {
            void* block = ::operator new(Storage::kHeaderSize + size);
            new (block) Header{nullptr, nullptr};
            return static_cast<unsigned char*>(block) + Storage::kHeaderSize;
        }
        Pool& from = pool ? *pool : fallback;
        Storage* storage = from.take();
        new (storage->bytes) Header{&from, pool};
        return storage->bytes + Storage::kHeaderSize;
    }

    // Gives the memory of an object made by make back to its pool: at the end of the thread's
    // PoolReturnBatch when one is open, at once otherwise (ReusableContainer::release).
    static void release(void* object) noexcept {
        if (object == nullptr)
            return;
        Header* header =
            reinterpret_cast<Header*>(static_cast<unsigned char*>(object) - Storage::kHeaderSize);
        Pool* pool = header->pool;
        std::shared_ptr<void> keep(std::move(header->keep));
        header->~Header();
        if (pool == nullptr) {
            ::operator delete(static_cast<void*>(header));
            return;
        }
        // The header stands at the start of the storage's bytes: the storage object itself.
        Storage* storage = reinterpret_cast<Storage*>(header);
        if (!PoolReturnBatch::defer(pool, &Pool::giveManyTo, storage, keep))
            pool->release(storage);
    }

private:
    struct Header {
        Pool* pool;                  // null: the object came from the heap
        std::shared_ptr<void> keep;  // keeps a pool of a producer alive
    };
    static_assert(sizeof(Header) <= Storage::kHeaderSize, "header does not fit");
    static_assert(Storage::kHeaderSize % alignof(std::max_align_t) == 0, "misaligned object");
};

}  // namespace MD
