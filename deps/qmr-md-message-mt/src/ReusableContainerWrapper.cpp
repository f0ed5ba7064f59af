#include "md/ReusableContainerWrapper.h"

namespace MD {

// One process-wide pool per pooled type, defined here once so that every user
// of the library shares it.
template <typename T>
typename ReusableContainerWrapper<T>::Pool& ReusableContainerWrapper<T>::processPool() {
    static Pool m_oRC(1);
    return m_oRC;
}

template class ReusableContainerWrapper<MsgData>;
template class ReusableContainerWrapper<Optimizer>;

}  // namespace MD
