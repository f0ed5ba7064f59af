#pragma once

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
    std::vector<Item> items_;
    std::vector<zmq_pollitem_t> poll_items_;   // parallel to items_ by index
    std::vector<ZmqSocketAdapter*> adapters_;  // parallel to poll_items_, owned through items_
};

}  // namespace yrd
