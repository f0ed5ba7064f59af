#include "md/ReusableContainerWrapper.h"

namespace MD {

// One process-wide pool per pooled type, defined here once so that every user
// of the library shares it. Never destroyed: static destruction would otherwise
// free it before the messages of globals and late threads give their objects
// back. Its free objects stay reachable, so a leak checker does not count them.
template <typename T>
typename ReusableContainerWrapper<T>::Pool& ReusableContainerWrapper<T>::processPool() {
    static Pool* const m_oRC = new Pool(1);
    return *m_oRC;
}

template class ReusableContainerWrapper<MsgData>;
template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
