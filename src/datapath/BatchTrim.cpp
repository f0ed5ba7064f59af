#include "datapath/BatchTrim.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

constexpr size_t BatchTrim::KEEP;

void BatchTrim::after_use(QueuedBatch& batch, size_t used) {
    const size_t recent = recent_.note(used);
    if (batch.capacity() > std::max(KEEP, 4 * recent) && batch.empty()) {
        QueuedBatch().swap(batch);
    }
}

}  // namespace Quessel
}  // namespace Norvane
