#pragma once

// Whether the machine has the IPv6 loopback address: a test that has a connection tried over
// IPv6 reports itself skipped without it.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Norvane::Quessel::ipv6_loopback_support {

// True when a TCP socket can be bound to ::1 (the socket is closed at once; nothing listens).
inline bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return bound;
}

}  // namespace Norvane::Quessel::ipv6_loopback_support
