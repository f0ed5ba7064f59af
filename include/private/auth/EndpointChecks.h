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

// A DNS name (labels of letters, digits and "-", not starting or ending with "-",
// at most 63 characters each and 253 in all) or an IPv4 or IPv6 address literal (an IPv4
// address as four decimal numbers, see HostPort::is_ipv4_in_another_form; an IPv6 address
// without a zone id).
bool is_host_name_or_address(const std::string& host);
// Why is_host_name_or_address refuses host, "" when it accepts it: "the host must not be empty",
// HostPort::kControlOrSpace, "the address must have no zone id", HostPort::kIpv4Form,
// HostPort::kNameTooLong, HostPort::kLabelTooLong, or "a host name is labels of letters, digits and
// '-' joined by dots, no label empty or beginning or ending with '-'".
std::string why_not_host_name_or_address(const std::string& host);

// A request path without its leading "/": URL-path characters only (letters,
// digits, "-._~!$&'()*+,;=:@/%"); no white space, control characters, "?" or "#".
bool is_url_path(const std::string& path);

}  // namespace Quessel
}  // namespace Norvane
