#pragma once

#include <cstddef>

#include "datapath/QueuedMessage.h"
#include "md/PeakHold.h"

namespace Norvane {
namespace Quessel {

// Keeps the storage of a batch that is drained, used and emptied over and over (so that steady
// state allocates nothing), but gives back what a burst left: once the batch's capacity is far
// above what its uses of the last few seconds held (MD::PeakHold, on the pools' clock), the
// storage goes. In a flood the drains come a millisecond apart and a reader held up for a moment
// makes one large drain every few hundred; a count of uses would forget it before it comes back
// and the storage would be made again each time, where seconds keep it. A backlog's storage goes
// at the first use once it is seconds old. The batches a queue and its reader swap shrink
// together, since each drain hands the reader the queue's storage. A batch is also kept with room
// ahead of its recent peak, since in a flood the next large drain is often deeper than any recent
// one, and a flood's hold-ups vary threefold from one second to the next: room for the largest use
// of the last half minute (unless it is a backlog's: 2 * MAX_AHEAD beyond the largest of the last
// seconds or more) and three
// times that beyond it (MAX_AHEAD at most: a backlog needs none), made again once less than a
// third of that is left, and given back beyond sixteen times the recent use and twice that room.
class BatchTrim {
public:
    // Capacity that is kept whatever the recent uses.
    static constexpr size_t KEEP = 4096;
    // The most room a batch keeps beyond its recent peak.
    static constexpr size_t MAX_AHEAD = 16384;

    // After a use of `batch` that held `used` messages, and once the batch is empty again.
    void after_use(QueuedBatch& batch, size_t used);

private:
    // Slots of the hold that sizes the room ahead: 24 to 30 s.
    static constexpr long long LASTING_SLOT_MS = 6000;

    MD::PeakHold recent_;                    // the largest use of the last few seconds
    MD::PeakHold lasting_{LASTING_SLOT_MS};  // ... and of the last half minute
};

}  // namespace Quessel
}  // namespace Norvane
