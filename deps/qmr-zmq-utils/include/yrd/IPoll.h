#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "yrd/ISocket.h"

namespace yrd {

// Readiness poll over a set of sockets: each poll calls the handler of every socket that is
// ready to read.
class IPoll {
public:
    using Handler = std::function<void(std::shared_ptr<ISocket>)>;
    using Item = std::pair<std::shared_ptr<ISocket>, Handler>;

    virtual ~IPoll() = default;
    // Replaces the poll set; false when a socket cannot be polled by this implementation (the
    // sockets from that one on are then left out).
    virtual bool setItems(const std::vector<Item>& items) = 0;
    // Waits up to `timeout_ms` (-1 without limit, 0 at once) and calls the handlers of the
    // ready sockets in order; the number of ready sockets. Throws zmq::error_t on failure.
    virtual int poll(int timeout_ms) = 0;
};

}  // namespace yrd
