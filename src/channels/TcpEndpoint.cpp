#include "channels/TcpEndpoint.h"

#include <cctype>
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
    const std::string why = HostPort::why_not(address.substr(scheme.size()), HostPort::ENDPOINT,
                                              std::string(scheme), parts);
    if (!why.empty() || parts.ipv6) {
        return why;
    }
    // A name or an IPv4 address, and nothing that the transport would read otherwise.
    const std::string& host = parts.host;
    bool name = host.front() != '-' && host.front() != '.';
    for (const char ch : host) {
        const unsigned char c = static_cast<unsigned char>(ch);
        name = name && (std::isalnum(c) || c == '.' || c == '-' || c == '_');
    }
    return name ? std::string() : "the host must be a host name or an address";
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
