#include "auth/EndpointChecks.h"

#include <cctype>
#include <cstring>

#include "channels/HostPort.h"
#include "channels/TcpEndpoint.h"

namespace Norvane {
namespace Quessel {

std::string why_not_broadcast_host(const std::string& url) {
    // A constant, not a guarded static: a fork never finds it half made.
    const std::string scheme = "tcp://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        return "it must begin with " + scheme;
    }
    const std::string host = url.substr(scheme.size());
    const size_t schemes = HostPort::schemes_length(host);
    if (schemes != 0) {
        const std::string why = why_not_broadcast_host(scheme + host.substr(schemes));
        return std::string(HostPort::kNoScheme) +
               (why.empty() ? ", as in " + scheme + host.substr(schemes) : ", and " + why);
    }
    const std::string hint = HostPort::bracket_hint(host, scheme, false);
    if (!hint.empty()) {
        return hint;
    }
    const size_t close = !host.empty() && host.front() == '[' ? host.find(']') : 0;
    if (close != std::string::npos && host.find(':', close) != std::string::npos) {
        return "it takes no port (the data ports are added to it)";
    }
    // A host followed by any valid port passes the one endpoint check.
    return why_not_tcp_endpoint(url + ":1");
}

bool is_broadcast_host(const std::string& url) {
    return why_not_broadcast_host(url).empty();
}

std::string why_not_host_name_or_address(const std::string& host) {
    // The address reader would stop at a NUL and take what comes before it.
    if (host.empty() || HostPort::has_control_or_space(host)) {
        return HostPort::why_not_host(host);
    }
    // No port follows these hosts, so an IPv6 address needs no brackets.
    if (HostPort::is_ipv6_address(host.substr(0, host.find('%')))) {
        // An interface scope means nothing to another machine.
        return host.find('%') == std::string::npos ? std::string()
                                                   : "the address must have no zone id";
    }
    // A name or an IPv4 address, as every host is checked.
    return HostPort::why_not_host(host);
}

bool is_host_name_or_address(const std::string& host) {
    return why_not_host_name_or_address(host).empty();
}

bool is_url_path(const std::string& path) {
    static const char* const allowed = "-._~!$&'()*+,;=:@/%";
    if (path.empty()) {
        return false;
    }
    for (const char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && (c == '\0' || std::strchr(allowed, c) == nullptr)) {
            return false;
        }
    }
    return true;
}

}  // namespace Quessel
}  // namespace Norvane
