#include "datapath/BatchTrim.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

constexpr size_t BatchTrim::KEEP;
constexpr size_t BatchTrim::MAX_AHEAD;

void BatchTrim::after_use(QueuedBatch& batch, size_t used) {
    const size_t recent = recent_.note(used);
    if (!batch.empty()) {
        return;
    }
    if (batch.capacity() > std::max(KEEP, 16 * recent)) {
        QueuedBatch().swap(batch);
    }
    // Room ahead of the recent peak, made now, while the batch is empty: the next reader held up
    // longer than any of the last seconds finds it, instead of growing the batch in the middle of
    // a flood.
    const size_t ahead = std::min(3 * recent, MAX_AHEAD);
    if (batch.capacity() < recent + ahead / 3) {
        try {
            batch.reserve(recent + ahead);
        } catch (...) {
            // The batch grows as it fills instead.
        }
    }
}

}  // namespace Quessel
}  // namespace Norvane
