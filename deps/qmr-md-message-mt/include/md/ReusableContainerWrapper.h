#pragma once

#include <memory>
#include <utility>

#include "md/MD_Export.h"
#include "md/MsgData.h"
#include "md/Optimizer.h"
#include "md/PoolReturnBatch.h"
#include "md/ReusableContainer.h"

namespace MD {

// A message's handle on one pooled object and on the pool it goes back to.
// An empty pool pointer selects the process-wide pool of T.
template <typename T>
class ReusableContainerWrapper {
public:
    typedef ReusableContainer<T> Pool;

    ReusableContainerWrapper() : m_object(nullptr) {}
    ReusableContainerWrapper(bool take, std::shared_ptr<Pool> pool)
        : m_object(nullptr), m_pool(std::move(pool)) {
        if (take)
            set();
    }
    // Inside a PoolReturnBatch of this thread the object (with the reference to its pool) waits
    // for the end of the batch; otherwise it goes back at once, to this thread's cache of the
    // pool when there is one (ReusableContainer::release).
    ~ReusableContainerWrapper() {
        if (m_object == nullptr)
            return;
        std::shared_ptr<void> keep(std::move(m_pool));
        Pool& pool = keep ? *static_cast<Pool*>(keep.get()) : processPool();
        if (!PoolReturnBatch::defer(&pool, &Pool::giveManyTo, m_object, keep))
            pool.release(m_object);
        m_object = nullptr;
    }

    ReusableContainerWrapper(const ReusableContainerWrapper&) = delete;
    ReusableContainerWrapper& operator=(const ReusableContainerWrapper&) = delete;

    void set() {
        if (m_object == nullptr)
            m_object = rcInstance().take();
    }

    // Into the pool's shared list.
    void unset() noexcept {
        if (m_object != nullptr) {
            rcInstance().give(m_object);
            m_object = nullptr;
        }
    }

    void swap(ReusableContainerWrapper& other) {
        std::swap(m_object, other.m_object);
        m_pool.swap(other.m_pool);
    }

    T& operator*() const { return *m_object; }
    T* operator->() const { return m_object; }

private:
    Pool& rcInstance() { return m_pool ? *m_pool : processPool(); }

    // The process-wide pool of T: created on first use and never destroyed, so that a message
    // that dies during the exit of the process (held by a global, or by a thread still running)
    // still has a pool to go back to.
    MD_API static Pool& processPool();

    T* m_object;
    std::shared_ptr<Pool> m_pool;
};

extern template class MD_API ReusableContainerWrapper<MsgData>;
extern template class MD_API ReusableContainerWrapper<Optimizer>;

}  // namespace MD
