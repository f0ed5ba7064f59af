#include "yrd/ZmqPoll.h"

#include <zmq.hpp>

#include "yrd/ZmqSocketAdapter.h"

namespace yrd {

bool ZmqPoll::setItems(const std::vector<Item>& items) {
    items_.clear();
    poll_items_.clear();
    adapters_.clear();
    for (const Item& item : items) {
        items_.push_back(std::make_shared<const Item>(item));
    }
    for (const auto& item : items_) {
        auto* adapter = dynamic_cast<ZmqSocketAdapter*>(item->first.get());
        if (adapter == nullptr) {
            return false;
        }
        poll_items_.push_back(zmq_pollitem_t{adapter->handle(), 0, ZMQ_POLLIN, 0});
        adapters_.push_back(adapter);
    }
    return true;
}

int ZmqPoll::poll(int timeout_ms) {
    // A socket closed while still in the set has no handle any more: a null handle would make
    // the transport poll descriptor 0 instead, and the old one is gone.
    for (size_t i = 0; i < adapters_.size(); ++i) {
        if (adapters_[i]->handle() == nullptr || adapters_[i]->handle() != poll_items_[i].socket) {
            throw zmq::error_t(ENOTSOCK);
        }
    }
    const int ready =
        zmq_poll(poll_items_.data(), static_cast<int>(poll_items_.size()), timeout_ms);
    if (ready < 0) {
        throw zmq::error_t();
    }
    for (size_t i = 0; i < poll_items_.size(); ++i) {
        if ((poll_items_[i].revents & ZMQ_POLLIN) != 0) {
            // Held, so that the handler and its socket stay even if the set changes under it.
            const std::shared_ptr<const Item> item = items_[i];
            item->second(item->first);
        }
    }
    return ready;
}

}  // namespace yrd
