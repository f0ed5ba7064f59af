#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

    // The largest frame a server may send. Far above any real one: a control answer carrying the
    // whole field map, or a compressed block of market data (at most 4 MiB once unpacked). A
    // frame above it makes ZeroMQ drop that connection before the frame is stored, which the
    // socket's monitor reports as a disconnection; ZeroMQ does not reconnect to that endpoint by
    // itself, so the connection stays down until the socket connects to it again.
    static constexpr std::int64_t kMaxServerMessageBytes = std::int64_t{32} << 20;  // 32 MiB

    Setting high_watermark;
    Setting heartbeat_interval;
    Setting heartbeat_timeout;
    Setting heartbeat_ttl;

    // Sets, in this order and only where set: ZMQ_RCVHWM and ZMQ_SNDHWM (high_watermark),
    // ZMQ_HEARTBEAT_IVL, ZMQ_HEARTBEAT_TIMEOUT and ZMQ_TCP_MAXRT (heartbeat_timeout),
    // ZMQ_HEARTBEAT_TTL. Each value goes as 4 bytes. A refused option throws zmq::error_t.
    void apply(const std::shared_ptr<yrd::ISocket>& socket) const;

    // For a socket that reads what a server sends: apply(), then ZMQ_MAXMSGSIZE =
    // kMaxServerMessageBytes (8 bytes), whatever the options hold.
    void apply_to_server_socket(const std::shared_ptr<yrd::ISocket>& socket) const;

    // For a data socket (XSUB) that receives market data: apply_to_server_socket(), then
    // ZMQ_SNDHWM = 0 (no limit). What such a socket sends is the library's own subscription
    // messages, never market data: with a mark on its send queue ZeroMQ drops a subscription
    // that finds the queue full (and those it sends again when it reconnects), so a granted
    // subscription would never reach the server's data port. The high-water mark bounds the
    // market data held (ZMQ_RCVHWM), not these.
    void apply_to_data_socket(const std::shared_ptr<yrd::ISocket>& socket) const;

    // Before socket connects to endpoint: ZMQ_IPV6 on when the endpoint's host is an IPv6
    // address (is_ipv6_tcp_endpoint), which ZeroMQ reaches only from such a socket, and off
    // otherwise, so that a name is looked up for IPv4 addresses as before. ZeroMQ keeps the value
    // a connection was made with for that connection's reconnects. A refused option throws
    // zmq::error_t.
    static void set_address_family(const std::shared_ptr<yrd::ISocket>& socket,
                                   const std::string& endpoint);
};

}  // namespace Quessel
}  // namespace Norvane
