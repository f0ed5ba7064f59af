#include "channels/TcpEndpoint.h"

#include <cctype>

#include "channels/HostPort.h"

namespace Norvane {
namespace Quessel {

bool is_tcp_endpoint(const std::string& address) {
    static const std::string scheme = "tcp://";
    if (address.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    HostPort parts;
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

}  // namespace Quessel
}  // namespace Norvane
