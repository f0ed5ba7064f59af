/*
 * Keeps a data source beside a wrapped data queue, and passes calls for the notify socket and for
 * draining straight to that queue.
 */
#include "datapath/SourcedDataQueue.h"

#include <utility>

namespace Norvane {
namespace Quessel {

SourcedDataQueue::SourcedDataQueue(std::shared_ptr<IDataQueue> inner, QXConsumer::DataSource source)
    : inner_(std::move(inner)), source_(source) {}

uint64_t SourcedDataQueue::get_notify_socket() {
    return inner_->get_notify_socket();
}

bool SourcedDataQueue::drain(QueuedBatch& out) {
    return inner_->drain(out);
}

}  // namespace Quessel
}  // namespace Norvane
