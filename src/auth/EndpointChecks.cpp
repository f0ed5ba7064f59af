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

namespace {

// Why a service host with a port is refused, with the host that works when it is one.
std::string no_port_for(const std::string& host) {
    return "it takes no port (the service is reached on port 443), as in " + host;
}

}  // namespace

std::string why_not_host_name_or_address(const std::string& host) {
    // The services are reached at https://<host>:443/<path>: a host copied with its scheme, its
    // port or the brackets that an address takes before a port is told so, with the form that
    // works when the rest is right, rather than blamed on the name's form.
    const size_t schemes = HostPort::schemes_length(host);
    if (schemes != 0) {
        const std::string rest = host.substr(schemes);
        const std::string why = why_not_host_name_or_address(rest);
        return std::string(HostPort::kNoScheme) +
               (why.empty() ? ", as in " + rest : ", and " + why);
    }
    // The address reader would stop at a NUL and take what comes before it.
    if (host.empty() || HostPort::has_control_or_space(host)) {
        return HostPort::why_not_host(host);
    }
    if (host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return "the '[' has no ']'";
        }
        const std::string address = host.substr(1, close - 1);
        if (!HostPort::is_ipv6_address(address)) {
            return "the brackets must hold an IPv6 address, without a zone id";
        }
        if (close + 1 == host.size()) {
            return "an IPv6 address goes without brackets here, as in " + address;
        }
        return host[close + 1] == ':' ? no_port_for(address) : "the ']' must end the host";
    }
    // No port follows these hosts, so an IPv6 address needs no brackets.
    if (HostPort::is_ipv6_address(host.substr(0, host.find('%')))) {
        // An interface scope means nothing to another machine.
        return host.find('%') == std::string::npos ? std::string()
                                                   : "the address must have no zone id";
    }
    // A name or an IPv4 address followed by a port.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && colon != 0 &&
        HostPort::why_not_host(host.substr(0, colon)).empty()) {
        return no_port_for(host.substr(0, colon));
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
