#include "datapath/BatchTrim.h"

#include <algorithm>

namespace Norvane {
namespace Quessel {

constexpr size_t BatchTrim::KEEP;
constexpr size_t BatchTrim::MAX_AHEAD;

void BatchTrim::after_use(QueuedBatch& batch, size_t used) {
    const size_t recent = recent_.note(used);
    const size_t lasting = lasting_.note(used);
    if (!batch.empty()) {
        return;
    }
    // Kept for the busiest use of the last half minute, with room ahead of it, made now, while the
    // batch is empty: the next reader held up longer than any of the last seconds finds it,
    // instead of growing the batch in the middle of a flood. Sized for the last seconds only, it
    // went with a deep drain and was made again at the next one, whose hold-ups vary threefold
    // from one second to the next. A use deeper than the recent ones by more than 2 * MAX_AHEAD
    // is a backlog's, not a hold-up's: it sizes nothing once it is seconds old.
    const size_t deepest = lasting > recent && lasting - recent <= 2 * MAX_AHEAD ? lasting : recent;
    const size_t ahead = std::min(3 * deepest, MAX_AHEAD);
    if (batch.capacity() > std::max({KEEP, 16 * recent, 2 * (deepest + ahead)})) {
        QueuedBatch().swap(batch);
    }
    if (batch.capacity() < deepest + ahead / 3) {
        try {
            batch.reserve(deepest + ahead);
        } catch (...) {
            // The batch grows as it fills instead.
        }
    }
}

}  // namespace Quessel
}  // namespace Norvane
