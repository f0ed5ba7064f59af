#include "md/ReusableContainerWrapper.h"

namespace MD {

namespace {

// One process-wide pool per pooled type, defined here once so that every user
// of the library shares it. Never destroyed: static destruction would otherwise
// free it before the messages of globals and late threads give their objects
// back. Its free objects stay reachable, so a leak checker does not count them.
template <typename T>
ReusableContainer<T>& processPoolOf() {
    static ReusableContainer<T>* const m_oRC = new ReusableContainer<T>(1);
    return *m_oRC;
}

// Made while the library loads, like every pool and table that a thread of the library could
// otherwise be making at its first use when the process forks: no child finds one half made.
[[maybe_unused]] ReusableContainer<MsgData>& g_msgDataPool = processPoolOf<MsgData>();
[[maybe_unused]] ReusableContainer<Optimizer>& g_optimizerPool = processPoolOf<Optimizer>();

}  // namespace

template <typename T>
typename ReusableContainerWrapper<T>::Pool& ReusableContainerWrapper<T>::processPool() {
    return processPoolOf<T>();
}

template class ReusableContainerWrapper<MsgData>;
template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
