#pragma once

#include <memory>

#include <zmq.hpp>

#include "yrd/ISocketFactory.h"

namespace yrd {

// Owns one ZeroMQ context and makes ZmqSocketAdapter sockets in it. Destroying the factory
// terminates the context, which waits until every socket made in it has been closed.
class ZmqSocketAdapterFactory : public ISocketFactory {
public:
    // Throws zmq::error_t when the context cannot be created.
    ZmqSocketAdapterFactory(int io_threads, int max_sockets);
    ~ZmqSocketAdapterFactory() override;

    ZmqSocketAdapterFactory(const ZmqSocketAdapterFactory&) = delete;
    ZmqSocketAdapterFactory& operator=(const ZmqSocketAdapterFactory&) = delete;

    std::unique_ptr<ISocket> create(int type) override;
    std::shared_ptr<ISocket> createShared(int type) override;

    zmq::context_t& context() { return context_; }

private:
    zmq::context_t context_;
};

}  // namespace yrd
