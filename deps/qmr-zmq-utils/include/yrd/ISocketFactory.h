#pragma once

#include <memory>

#include "yrd/ISocket.h"

namespace yrd {

// Makes sockets; `type` is the transport's socket-type number (ZMQ_PAIR, ZMQ_ROUTER, ...).
class ISocketFactory {
public:
    virtual ~ISocketFactory() = default;
    virtual std::unique_ptr<ISocket> create(int type) = 0;
    virtual std::shared_ptr<ISocket> createShared(int type) = 0;
};

}  // namespace yrd
