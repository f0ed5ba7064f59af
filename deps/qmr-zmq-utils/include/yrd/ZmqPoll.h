#pragma once

#include <memory>
#include <vector>

#include <zmq.h>

#include "yrd/IPoll.h"

namespace yrd {

class ZmqSocketAdapter;
namespace platform {
class DescriptorWait;
}  // namespace platform

// IPoll over transport sockets; takes ZmqSocketAdapter sockets only.
//
// Polls as the transport's own poll does, with one saving: every socket is asked for its events
// before the wait (what a socket already holds never wakes its descriptor again), but after the
// wait only the sockets whose descriptor woke it are asked again, since nothing else can have
// changed. Asking a socket costs system calls; on the data path the thread that woke for one
// message then reaches it without first asking every other socket of its set.
class ZmqPoll : public IPoll {
public:
    ZmqPoll();
    ~ZmqPoll() override;

    ZmqPoll(const ZmqPoll&) = delete;
    ZmqPoll& operator=(const ZmqPoll&) = delete;

    bool setItems(const std::vector<Item>& items) override;
    int poll(int timeout_ms) override;

private:
    // Whether the item at `index` has a message to read now. Throws zmq::error_t.
    bool readable(size_t index) const;
    // Waits on the items' descriptors up to `timeout_ms` (not 0) until one of them has a
    // message; sets their revents and returns how many, 0 at the time-out.
    int wait(int timeout_ms);

    // Shared so that a ready item is held for its handler by a reference count: copying the
    // item itself would copy its handler, an allocation per ready socket per poll.
    std::vector<std::shared_ptr<const Item>> items_;
    std::vector<zmq_pollitem_t> poll_items_;   // parallel to items_ by index
    std::vector<ZmqSocketAdapter*> adapters_;  // parallel to poll_items_, owned through items_
    std::unique_ptr<platform::DescriptorWait> descriptors_;  // parallel to poll_items_
};

}  // namespace yrd
