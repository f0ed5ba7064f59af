#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "md/MD_Export.h"

namespace MD {

namespace detail {
// Used by the pools: hands the heap pages that a large release left free back to the system.
MD_API void releaseFreedMemory() noexcept;
}  // namespace detail

// A locked last-in-first-out pool of heap objects. Objects are kept as they were returned (not
// reset), so that in steady state taking one allocates nothing. What a burst leaves idle is given
// back while traffic goes on: the pool watches how low its list of idle objects gets over each
// TRIM_PERIOD takes and returns, and deletes the objects that stayed idle the whole period,
// beyond KEEP_IDLE of them; after deleting RELEASE_AT or more at once it also has the heap give
// its free pages back to the system, which a heap does not do by itself for memory freed
// piecemeal. (With no traffic at all nothing is looked at, and nothing goes.)
template <typename T>
class ReusableContainer {
public:
    static constexpr size_t TRIM_PERIOD = 65536;
    static constexpr size_t KEEP_IDLE = 256;
    static constexpr size_t RELEASE_AT = 4096;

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
        std::vector<T*> idle;  // deleted after the lock
        T* object = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_free.empty()) {
                object = m_free.back();
                m_free.pop_back();
                if (m_free.size() < m_low)
                    m_low = m_free.size();
            }
            count_operations(1, idle);
        }
        deleteAll(idle);
        return object != nullptr ? object : new T();
    }

    // Keeps the object for the next take. Called from destructors, so it never throws: an
    // object the list has no room for is deleted instead.
    void give(T* object) noexcept {
        std::vector<T*> idle;
        try {
            std::lock_guard<std::mutex> guard(m_lock);
            m_free.push_back(object);
            count_operations(1, idle);
        } catch (...) {
            delete object;
        }
        deleteAll(idle);
    }

    // Keeps `count` objects (each a T*) under one lock: a batch handed back at once by
    // PoolReturnBatch. The same rule as give for objects the list has no room for.
    static void giveManyTo(void* pool, void* const* objects, size_t count) noexcept {
        ReusableContainer& self = *static_cast<ReusableContainer*>(pool);
        std::vector<T*> idle;
        size_t kept = 0;
        try {
            std::lock_guard<std::mutex> guard(self.m_lock);
            self.m_free.reserve(self.m_free.size() + count);
            for (; kept < count; ++kept)
                self.m_free.push_back(static_cast<T*>(objects[kept]));
            self.count_operations(count, idle);
        } catch (...) {
            for (; kept < count; ++kept)
                delete static_cast<T*>(objects[kept]);
        }
        self.deleteAll(idle);
    }

private:
    // Called with the lock held. At the end of a period, the objects that stayed idle throughout
    // (the fewest the list held, beyond KEEP_IDLE) move to `idle`, the least recently used
    // first, for the caller to delete once the lock is released.
    void count_operations(size_t count, std::vector<T*>& idle) {
        m_operations += count;
        if (m_operations < TRIM_PERIOD)
            return;
        if (m_low > KEEP_IDLE) {
            const size_t surplus = m_low - KEEP_IDLE;
            try {
                idle.assign(m_free.begin(), m_free.begin() + static_cast<std::ptrdiff_t>(surplus));
                m_free.erase(m_free.begin(), m_free.begin() + static_cast<std::ptrdiff_t>(surplus));
                // The list's own storage goes too when it is far larger than what stays.
                if (m_free.capacity() > 4 * (m_free.size() + KEEP_IDLE))
                    std::vector<T*>(m_free.begin(), m_free.end()).swap(m_free);
            } catch (...) {
                idle.clear();  // no memory to spare for this: kept until the next period
            }
        }
        m_operations = 0;
        m_low = m_free.size();
    }

    static void deleteAll(std::vector<T*>& objects) noexcept {
        for (T* object : objects)
            delete object;
        if (objects.size() >= RELEASE_AT) {
            std::vector<T*>().swap(objects);
            detail::releaseFreedMemory();
        }
    }

    std::mutex m_lock;
    std::vector<T*> m_free;
    size_t m_operations = 0;  // takes and returns in the current period
    size_t m_low = 0;         // the fewest idle objects in the current period
};

}  // namespace MD
