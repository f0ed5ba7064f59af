#pragma once

#include <cstdint>
#include <memory>

#include "yrd/ISocket.h"

namespace Norvane {
namespace Quessel {

// Optional transport settings of the sockets that talk to a server; only the settings that are
// set reach a socket. Values are those of the ZeroMQ options they feed: a message count for the
// high-water mark, milliseconds for the three heartbeat values.
struct SocketSettings {
    struct Setting {
        bool set = false;
        std::int32_t value = 0;
    };

    Setting high_watermark;
    Setting heartbeat_interval;
    Setting heartbeat_timeout;
    Setting heartbeat_ttl;

    // Sets, in this order and only where set: ZMQ_RCVHWM and ZMQ_SNDHWM (high_watermark),
    // ZMQ_HEARTBEAT_IVL, ZMQ_HEARTBEAT_TIMEOUT and ZMQ_TCP_MAXRT (heartbeat_timeout),
    // ZMQ_HEARTBEAT_TTL. Each value goes as 4 bytes. A refused option throws zmq::error_t.
    void apply(const std::shared_ptr<yrd::ISocket>& socket) const;
};

}  // namespace Quessel
}  // namespace Norvane
