#include "channels/SocketSettings.h"

#include <zmq.h>

namespace Norvane {
namespace Quessel {

namespace {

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

}  // namespace Quessel
}  // namespace Norvane
