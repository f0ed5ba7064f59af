#pragma once

#include <cstddef>
#include <functional>

#include <zmq.hpp>
#include <zmq_addon.hpp>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// How a test server's thread reads a ready socket: what is waiting, up to a bound so that one
// busy socket does not starve the others, without blocking.
class SocketBatch {
public:
    static constexpr size_t kLimit = 1000;

    // Hands each waiting message to `handler`; true when there was any.
    static bool read(zmq::socket_t& socket, const std::function<void(zmq::multipart_t&)>& handler);
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
