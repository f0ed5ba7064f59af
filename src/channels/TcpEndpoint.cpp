#include "channels/TcpEndpoint.h"

#include <cctype>
#include <string_view>

#include "channels/HostPort.h"

namespace Norvane {
namespace Quessel {

namespace {

// The host and port of a "tcp://host:port" endpoint, false when it is not one.
bool read_tcp_endpoint(const std::string& address, HostPort& parts) {
    constexpr std::string_view scheme = "tcp://";
    if (address.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    if (HostPort::parse(address.substr(scheme.size()), parts) != Error::NoError ||
        !HostPort::is_port_number(parts.port)) {
        return false;
    }
    if (parts.ipv6) {
        return true;
    }
    const std::string& host = parts.host;
    if (host.empty() || host.front() == '-' || host.front() == '.') {
        return false;
    }
    for (const char ch : host) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_tcp_endpoint(const std::string& address) {
    HostPort parts;
    return read_tcp_endpoint(address, parts);
}

bool is_ipv6_tcp_endpoint(const std::string& address) {
    HostPort parts;
    return read_tcp_endpoint(address, parts) && parts.ipv6;
}

}  // namespace Quessel
}  // namespace Norvane
