#pragma once

#include <cstdint>
#include <vector>

// Who holds the other end of a datagram that came over the loopback interface. A UDP datagram
// carries no credentials, but on loopback both ends are sockets of this host, so the kernel's
// table of UDP sockets names the user of every socket that holds the sender's port.

namespace zarn {
namespace platform {

// The user ids of this network namespace's UDP sockets (IPv4 and IPv6) that are bound to local
// port `port`, each as the owner of the socket (the user that made it). 0, or the error of
// reading the kernel's tables.
int udp_port_owners(uint16_t port, std::vector<uint32_t>* owners);

// The effective user id of this process.
uint32_t effective_user();

}  // namespace platform
}  // namespace zarn
