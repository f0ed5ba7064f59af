#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "datapath/QueuedMessage.h"

namespace Norvane {
namespace Quessel {

// A producer of queued messages that the collector polls: the Workers, the recovery channel
// and the out-of-band snapshot channel, each answering from its own NotifyQueue.
class IDataQueue {
public:
    // The read end of the producer's NotifyQueue: readable once a batch is waiting.
    virtual uint64_t get_notify_socket() = 0;
    // Moves every waiting message to `out` (expected empty) and consumes the wake-up byte.
    virtual bool drain(QueuedBatch& out) = 0;
    virtual ~IDataQueue() = default;
};

}  // namespace Quessel
}  // namespace Norvane
