#include "channels/TcpEndpoint.h"

#include <cctype>

namespace Norvane {
namespace Quessel {

bool is_tcp_endpoint(const std::string& address) {
    static const std::string scheme = "tcp://";
    if (address.compare(0, scheme.size(), scheme) != 0) {
        return false;
    }
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon < scheme.size()) {
        return false;
    }
    const std::string host = address.substr(scheme.size(), colon - scheme.size());
    const std::string port = address.substr(colon + 1);
    if (host.empty() || port.empty() || port.size() > 5) {
        return false;
    }
    unsigned long port_number = 0;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port_number == 0 || port_number > 65535) {
        return false;
    }
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') {
            return false;
        }
        for (size_t i = 1; i + 1 < host.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!std::isxdigit(c) && c != ':' && c != '.') {
                return false;
            }
        }
        return true;
    }
    if (host.front() == '-' || host.front() == '.') {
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
