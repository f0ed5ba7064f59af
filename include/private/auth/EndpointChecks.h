#pragma once

#include <string>

namespace Norvane {
namespace Quessel {

// The endpoints response (from the network or the override file) decides where
// the user's password, the feed token and every connection go, so each value is
// checked for its form before anything is stored. The broadcast channels'
// "tcp://host:port" is checked by is_tcp_endpoint (channels/TcpEndpoint.h).

// "tcp://host" without a port (the subscribers append ":" and their port).
bool is_broadcast_host(const std::string& url);
// Why is_broadcast_host refuses url, "" when it accepts it: as why_not_tcp_endpoint, with "it
// takes no port (the data ports are added to it)" and an IPv6 address without brackets shown as
// "tcp://[<address>]"; a second scheme after "tcp://" as HostPort::kNoScheme, then ", as in
// tcp://<host>" or ", and " and why.
std::string why_not_broadcast_host(const std::string& url);

// A host name or an IPv4 address as every host is checked (HostPort::why_not_host), or an IPv6
// address without brackets (no port follows it) and without a zone id.
bool is_host_name_or_address(const std::string& host);
// Why is_host_name_or_address refuses host, "" when it accepts it: HostPort::why_not_host's
// reason, or "the address must have no zone id"; for a host written as a URL's would be,
// HostPort::kNoScheme followed by ", as in <host>" or by ", and " and why the rest is not one
// either; "it takes no port (the service is reached on port 443), as in <host>" for a host (an
// IPv6 address in brackets too) followed by ':' and what may be a port; "an IPv6 address goes
// without brackets here, as in <address>"; "the '[' has no ']'", "the brackets must hold an IPv6
// address, without a zone id" or "the ']' must end the host". Only a host that passes the check
// is ever shown in it.
std::string why_not_host_name_or_address(const std::string& host);

// A request path without its leading "/": URL-path characters only (letters,
// digits, "-._~!$&'()*+,;=:@/%"); no white space, control characters, "?" or "#".
bool is_url_path(const std::string& path);

}  // namespace Quessel
}  // namespace Norvane
