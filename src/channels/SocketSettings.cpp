/*
 * Writes the configured settings to ZeroMQ sockets. The apply methods build on one another: the
 * data variant calls the server variant, which calls the plain one. A setting whose set flag is
 * false is not written, so the socket keeps what it had. ZeroMQ reads options such as the size
 * limit and the address family at bind or connect, so they must be set before that.
 */
#include "channels/SocketSettings.h"

#include <zmq.h>

#include "channels/TcpEndpoint.h"
#include "yrd/Lz4Compressor.h"

namespace Norvane {
namespace Quessel {

namespace {

static_assert(SocketSettings::kMaxServerMessageBytes >=
                  4 * static_cast<std::int64_t>(yrd::Lz4Compressor::MAX_UNCOMPRESSED_LENGTH),
              "the limit must stay well above the largest compressed block of market data");

// Fits only options that ZeroMQ defines as a 32-bit int, because ZeroMQ checks the length passed
// along with the value.
void set_int(const std::shared_ptr<yrd::ISocket>& socket, int option, std::int32_t value) {
    socket->setsockopt(option, &value, sizeof(value));
}

}  // namespace

void SocketSettings::apply(const std::shared_ptr<yrd::ISocket>& socket) const {
    if (high_watermark.set) {
        set_int(socket, ZMQ_RCVHWM, high_watermark.value);
        set_int(socket, ZMQ_SNDHWM, high_watermark.value);
    }
    if (heartbeat_interval.set) {
        set_int(socket, ZMQ_HEARTBEAT_IVL, heartbeat_interval.value);
    }
    if (heartbeat_timeout.set) {
        // Without data the heartbeat time-out would not cover a silent TCP send either.
        set_int(socket, ZMQ_HEARTBEAT_TIMEOUT, heartbeat_timeout.value);
        set_int(socket, ZMQ_TCP_MAXRT, heartbeat_timeout.value);
    }
    if (heartbeat_ttl.set) {
        set_int(socket, ZMQ_HEARTBEAT_TTL, heartbeat_ttl.value);
    }
}

void SocketSettings::apply_to_server_socket(const std::shared_ptr<yrd::ISocket>& socket) const {
    apply(socket);
    // A server's frames are read whole into memory: without a limit one frame of any size
    // would be.
    const std::int64_t limit = kMaxServerMessageBytes;
    // Set directly and not through set_int, since this option is 64 bits wide.
    socket->setsockopt(ZMQ_MAXMSGSIZE, &limit, sizeof(limit));
}

void SocketSettings::apply_to_data_socket(const std::shared_ptr<yrd::ISocket>& socket) const {
    apply_to_server_socket(socket);
    // Must follow the call above, which may have set the send limit to the configured watermark; 0
    // lifts that limit and leaves the receive limit alone.
    set_int(socket, ZMQ_SNDHWM, 0);
}

void SocketSettings::set_address_family(const std::shared_ptr<yrd::ISocket>& socket,
                                        const std::string& endpoint) {
    // Written in both cases, so a socket used before does not keep an earlier 1; an endpoint that
    // cannot be read gives 0.
    set_int(socket, ZMQ_IPV6, is_ipv6_tcp_endpoint(endpoint) ? 1 : 0);
}

}  // namespace Quessel
}  // namespace Norvane
