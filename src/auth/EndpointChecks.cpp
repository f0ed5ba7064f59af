#include "auth/EndpointChecks.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstring>

#include "channels/TcpEndpoint.h"

namespace Norvane {
namespace Quessel {

bool is_broadcast_host(const std::string& url) {
    // A host followed by any valid port passes the one endpoint check; a URL that
    // already carries a port does not ("tcp://h:1:1").
    return is_tcp_endpoint(url + ":1");
}

bool is_host_name_or_address(const std::string& host) {
    if (host.empty() || host.size() > 253) {
        return false;
    }
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    if (!not_an_address) {
        return host.find('%') == std::string::npos;  // no interface scope
    }
    size_t label_start = 0;
    for (;;) {
        const size_t dot = host.find('.', label_start);
        const size_t label_end = dot == std::string::npos ? host.size() : dot;
        const size_t length = label_end - label_start;
        if (length == 0 || length > 63 || host[label_start] == '-' || host[label_end - 1] == '-') {
            return false;
        }
        for (size_t i = label_start; i < label_end; ++i) {
            const unsigned char c = static_cast<unsigned char>(host[i]);
            if (!std::isalnum(c) && c != '-') {
                return false;
            }
        }
        if (dot == std::string::npos) {
            return true;
        }
        label_start = dot + 1;
    }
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
