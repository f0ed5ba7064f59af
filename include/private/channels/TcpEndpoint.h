#pragma once

#include <string>

namespace Norvane {
namespace Quessel {

// Endpoints of the broadcast servers come from the server, so they are outside
// input: a channel connects only to "tcp://host:port" with a host name or an
// IPv4 address as every host is checked (HostPort::why_not_host), or an IPv6
// address in brackets (read as HostPort reads one: a valid address, no zone id),
// and a port from 1 to 65535. Anything else (other transports, wildcards, a
// source address before ';', an interface name, control characters) is refused.
bool is_tcp_endpoint(const std::string& address);

// Why is_tcp_endpoint refuses address, "" when it accepts it: "it must begin with tcp://", or the
// host and port's reason as HostPort::why_not gives it (an IPv6 address without brackets shown
// as "tcp://[<address>]:<port>").
std::string why_not_tcp_endpoint(const std::string& address);

// An endpoint that is_tcp_endpoint accepts, with an IPv6 address for its host.
bool is_ipv6_tcp_endpoint(const std::string& address);

}  // namespace Quessel
}  // namespace Norvane
