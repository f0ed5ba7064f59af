#include "yrd/ZmqSocketAdapterFactory.h"

#include "yrd/ZmqSocketAdapter.h"

namespace yrd {

ZmqSocketAdapterFactory::ZmqSocketAdapterFactory(int io_threads, int max_sockets) {
    // zmq::context_t's constructor throws zmq::error_t when the context cannot be made. The two
    // settings below are best effort: a refused value leaves the library's default.
    zmq_ctx_set(context_.handle(), ZMQ_IO_THREADS, io_threads);
    zmq_ctx_set(context_.handle(), ZMQ_MAX_SOCKETS, max_sockets);
}

ZmqSocketAdapterFactory::~ZmqSocketAdapterFactory() {
    // Terminates the context, retrying while a signal interrupts the wait for the sockets of
    // the context to be closed; the handle is then forgotten.
    context_.close();
}

std::unique_ptr<ISocket> ZmqSocketAdapterFactory::create(int type) {
    return std::make_unique<ZmqSocketAdapter>(context_, type);
}

std::shared_ptr<ISocket> ZmqSocketAdapterFactory::createShared(int type) {
    return std::make_shared<ZmqSocketAdapter>(context_, type);
}

}  // namespace yrd
