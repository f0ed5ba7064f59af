#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "QXConsumer.h"
#include "datapath/IDataQueue.h"

namespace Norvane {
namespace Quessel {

// A producer tagged with the data source its messages belong to. A copyable value; both queue
// operations forward to the producer unchanged.
class SourcedDataQueue : public IDataQueue {
public:
    SourcedDataQueue(std::shared_ptr<IDataQueue> inner, QXConsumer::DataSource source);

    uint64_t get_notify_socket() override;
    bool drain(QueuedBatch& out) override;
    QXConsumer::DataSource get_source() const { return source_; }

private:
    std::shared_ptr<IDataQueue> inner_;
    QXConsumer::DataSource source_;
};

}  // namespace Quessel
}  // namespace Norvane
