#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "md/MD_Export.h"

namespace MD {

// A locked last-in-first-out pool of heap objects. Objects are kept as they
// were returned (not reset) and stay in the pool until it is destroyed.
template <typename T>
class ReusableContainer {
public:
    explicit ReusableContainer(size_t reserve) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_free.reserve(reserve);
    }

    ~ReusableContainer() {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = m_free.size(); i > 0; --i)
            delete m_free[i - 1];
        m_free.clear();
    }

    ReusableContainer(const ReusableContainer&) = delete;
    ReusableContainer& operator=(const ReusableContainer&) = delete;

    // The last returned object, or a new one when the pool is empty.
    T* take() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_free.empty())
            return new T();
        T* object = m_free.back();
        m_free.pop_back();
        return object;
    }

    // Keeps the object for the next take. Called from destructors, so it never throws: an
    // object the list has no room for is deleted instead.
    void give(T* object) noexcept {
        try {
            std::lock_guard<std::mutex> guard(m_lock);
            m_free.push_back(object);
        } catch (...) {
            delete object;
        }
    }

    // Keeps `count` objects (each a T*) under one lock: a batch handed back at once by
    // PoolReturnBatch. The same rule as give for objects the list has no room for.
    static void giveManyTo(void* pool, void* const* objects, size_t count) noexcept {
        ReusableContainer& self = *static_cast<ReusableContainer*>(pool);
        size_t kept = 0;
        try {
            std::lock_guard<std::mutex> guard(self.m_lock);
            self.m_free.reserve(self.m_free.size() + count);
            for (; kept < count; ++kept)
                self.m_free.push_back(static_cast<T*>(objects[kept]));
        } catch (...) {
            for (; kept < count; ++kept)
                delete static_cast<T*>(objects[kept]);
        }
    }

private:
    std::mutex m_lock;
    std::vector<T*> m_free;
};

}  // namespace MD
