#pragma once

#include <memory>
#include <vector>

#include <zmq.h>

#include "yrd/IPoll.h"

namespace yrd {

class ZmqSocketAdapter;

// IPoll over the transport's own poll; takes ZmqSocketAdapter sockets only.
class ZmqPoll : public IPoll {
public:
    bool setItems(const std::vector<Item>& items) override;
    int poll(int timeout_ms) override;

private:
    // Shared so that a ready item is held for its handler by a reference count: copying the
    // item itself would copy its handler, an allocation per ready socket per poll.
    std::vector<std::shared_ptr<const Item>> items_;
    std::vector<zmq_pollitem_t> poll_items_;   // parallel to items_ by index
    std::vector<ZmqSocketAdapter*> adapters_;  // parallel to poll_items_, owned through items_
};

}  // namespace yrd
