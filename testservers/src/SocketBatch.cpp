/*
 * Takes up to kLimit waiting messages without blocking, handing each to the handler before
 * receiving the next, and returns whether there were any.
 */
#include "testservers/SocketBatch.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

bool SocketBatch::read(zmq::socket_t& socket,
                       const std::function<void(zmq::multipart_t&)>& handler) {
    bool received = false;
    for (size_t i = 0; i < kLimit; ++i) {
        zmq::multipart_t message;
        if (!message.recv(socket, ZMQ_DONTWAIT)) {
            break;
        }
        handler(message);
        received = true;
    }
    return received;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
