#include "channels/TcpEndpoint.h"

#include <string_view>

#include "channels/HostPort.h"

namespace Norvane {
namespace Quessel {

namespace {

// The host and port of a "tcp://host:port" endpoint; why it is not one otherwise.
std::string read_tcp_endpoint(const std::string& address, HostPort& parts) {
    constexpr std::string_view scheme = "tcp://";
    if (address.compare(0, scheme.size(), scheme) != 0) {
        return "it must begin with " + std::string(scheme);
    }
    // The host is held to the one rule of every host: nothing that the transport would read as
    // something else (a wildcard, an interface name, a source address before ';').
    return HostPort::why_not(address.substr(scheme.size()), HostPort::ENDPOINT, std::string(scheme),
                             parts);
}

}  // namespace

std::string why_not_tcp_endpoint(const std::string& address) {
    HostPort parts;
    return read_tcp_endpoint(address, parts);
}

bool is_tcp_endpoint(const std::string& address) {
    return why_not_tcp_endpoint(address).empty();
}

bool is_ipv6_tcp_endpoint(const std::string& address) {
    HostPort parts;
    return read_tcp_endpoint(address, parts).empty() && parts.ipv6;
}

}  // namespace Quessel
}  // namespace Norvane
