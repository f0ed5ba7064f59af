#include "md/ReusableContainer.h"

#include "platform/Platform.h"

namespace MD {
namespace detail {

void releaseFreedMemory() noexcept {
    platform::releaseFreeHeap();
}

}  // namespace detail
}  // namespace MD
