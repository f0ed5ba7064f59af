#include "datapath/BatchTrim.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

constexpr size_t BatchTrim::KEEP;

void BatchTrim::after_use(QueuedBatch& batch, size_t used) {
    recent_ = std::max(used, recent_ - recent_ / 16);
    if (batch.capacity() > std::max(KEEP, 4 * recent_) && batch.empty()) {
        QueuedBatch().swap(batch);
    }
}

}  // namespace Quessel
}  // namespace Norvane
