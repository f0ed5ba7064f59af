#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "md/MD_Export.h"
#include "md/PoolThreadCache.h"

namespace MD {

// A last-in-first-out pool of heap objects: a shared list under a lock, and on each thread
// that takes from the pool a cache of its objects (PoolThreadCache), so that taking and giving
// back on that thread costs no lock per object. Objects are kept as they were returned (not
// reset) and stay in the pool until it is destroyed.
template <typename T>
class ReusableContainer {
public:
    explicit ReusableContainer(size_t reserve) : m_list(std::make_shared<List>()) {
        std::lock_guard<std::mutex> guard(list().lock);
        list().free.reserve(reserve);
    }

    // The objects of the shared list are deleted with it: now, or when the last thread that
    // still caches objects of this pool lets go of the list.
    ~ReusableContainer() = default;

    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

    // The last object this thread gave back, else one from the shared list (taken in batches),
    // else a new one.
    T* take() {
        if (void* object = PoolThreadCache::take(m_list, &List::takeMany, &List::giveMany))
            return static_cast<T*>(object);
        return new T();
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
    struct List {
        std::mutex lock;
        std::vector<T*> free;

        ~List() {
            for (size_t i = free.size(); i > 0; --i)
                delete free[i - 1];
        }

        static size_t takeMany(void* list, void** out, size_t max) {
            List& self = *static_cast<List*>(list);
            std::lock_guard<std::mutex> guard(self.lock);
            const size_t n = self.free.size() < max ? self.free.size() : max;
            const size_t first = self.free.size() - n;
            for (size_t i = 0; i < n; ++i)
                out[i] = self.free[first + i];
            self.free.resize(first);
            return n;
        }

        static void giveMany(void* list, void* const* objects, size_t count) noexcept {
            List& self = *static_cast<List*>(list);
            size_t kept = 0;
            try {
                std::lock_guard<std::mutex> guard(self.lock);
                for (; kept < count; ++kept)
                    self.free.push_back(static_cast<T*>(objects[kept]));
            } catch (...) {
                for (; kept < count; ++kept)
                    delete static_cast<T*>(objects[kept]);
            }
        }
    };

    List& list() const { return *static_cast<List*>(m_list.get()); }

    std::shared_ptr<void> m_list;  // a List, shared with the thread caches that hold its objects
};

}  // namespace MD
