#pragma once

#include <cstddef>

#include "datapath/QueuedMessage.h"

namespace Norvane {
namespace Quessel {

// Keeps the storage of a batch that is drained, used and emptied over and over (so that steady
// state allocates nothing), but gives back what a burst left: once the batch's capacity is far
// above what recent uses held, the storage goes. The batches a queue and its reader swap shrink
// together, since each drain hands the reader the queue's storage.
class BatchTrim {
public:
    // Capacity that is kept whatever the recent uses.
    static constexpr size_t KEEP = 4096;

    // After a use of `batch` that held `used` messages, and once the batch is empty again.
    void after_use(QueuedBatch& batch, size_t used);

private:
    size_t recent_ = 0;  // the largest recent use, decaying by a sixteenth per use
};

}  // namespace Quessel
}  // namespace Norvane
