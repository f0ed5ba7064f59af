#include "yrd/ZmqPoll.h"

#include <zmq.hpp>

#include <chrono>

#include "ThroughSignals.h"
#include "platform/DescriptorWait.h"
#include "yrd/ZmqSocketAdapter.h"

namespace yrd {

ZmqPoll::ZmqPoll() : descriptors_(std::make_unique<platform::DescriptorWait>()) {}

ZmqPoll::~ZmqPoll() = default;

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
    int ready = 0;
    for (size_t i = 0; i < poll_items_.size(); ++i) {
        poll_items_[i].revents = readable(i) ? ZMQ_POLLIN : 0;
        ready += poll_items_[i].revents != 0 ? 1 : 0;
    }
    if (ready == 0 && timeout_ms != 0) {
        ready = wait(timeout_ms);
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

bool ZmqPoll::readable(size_t index) const {
    uint32_t events = 0;
    size_t size = sizeof(events);
    void* const socket = poll_items_[index].socket;
    if (through_signals([&] { return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size); }) != 0) {
        throw zmq::error_t();
    }
    return (events & ZMQ_POLLIN) != 0;
}

int ZmqPoll::wait(int timeout_ms) {
    descriptors_->resize(poll_items_.size());
    for (size_t i = 0; i < poll_items_.size(); ++i) {
        zmq_fd_t fd;
        size_t size = sizeof(fd);
        if (zmq_getsockopt(poll_items_[i].socket, ZMQ_FD, &fd, &size) != 0) {
            throw zmq::error_t();
        }
        descriptors_->set(i, fd);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int remaining = timeout_ms;
    for (;;) {
        const int fired = descriptors_->wait(remaining);
        if (fired < 0) {
            throw zmq::error_t();
        }
        if (fired == 0) {
            return 0;
        }
        // A descriptor also wakes for news that is no message (a peer that came or went): the
        // wait goes on for what is left of the time.
        int ready = 0;
        for (size_t i = 0; i < poll_items_.size(); ++i) {
            if (descriptors_->fired(i) && readable(i)) {
                poll_items_[i].revents = ZMQ_POLLIN;
                ++ready;
            }
        }
        if (ready != 0) {
            return ready;
        }
        if (timeout_ms > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) {
                return 0;
            }
            remaining = static_cast<int>(left);
        }
    }
}

}  // namespace yrd
