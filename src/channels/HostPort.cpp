#include "channels/HostPort.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>

namespace Norvane {
namespace Quessel {

bool HostPort::is_port_number(const std::string& port) {
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned long number = 0;
    for (const char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    return number >= 1 && number <= 65535;
}

bool HostPort::is_ipv6_address(const std::string& text) {
    // Only the address's own characters: the reader would take a zone id after '%', and stop at
    // a NUL.
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (!std::isxdigit(c) && c != ':' && c != '.') {
            return false;
        }
    }
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address_v6(text, not_an_address);
    return !not_an_address;
}

Error HostPort::parse(const std::string& text, HostPort& out) {
    const auto invalid = [&text](const std::string& why) {
        return Error(Error::INVALID, "Invalid host " + text + ": " + why);
    };
    const Error no_port(Error::INVALID, "No port found in host " + text);
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return invalid("the '[' has no ']'");
        }
        const std::string address = text.substr(1, close - 1);
        if (!is_ipv6_address(address)) {
            return invalid("the brackets must hold an IPv6 address, without a zone id");
        }
        if (close + 1 == text.size()) {
            return no_port;
        }
        if (text[close + 1] != ':') {
            return invalid("the ']' must be followed by ':' and the port");
        }
        const std::string port = text.substr(close + 2);
        if (!is_port_number(port)) {
            return invalid("the port must be a number from 1 to 65535");
        }
        out.host = address;
        out.port = port;
        out.ipv6 = true;
        return Error::NoError;
    }
    // Without brackets an IPv6 address would be split at its own ':' and looked up as a name.
    const size_t last = text.rfind(':');
    if (last != std::string::npos) {
        const std::string before = text.substr(0, last);
        if (is_ipv6_address(before)) {
            return invalid("an IPv6 address goes in brackets, as in [" + before +
                           "]:" + text.substr(last + 1));
        }
        if (is_ipv6_address(text)) {
            return invalid("an IPv6 address goes in brackets, as in [" + text + "]:<port>");
        }
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return no_port;
    }
    out.host = text.substr(0, colon);
    out.port = text.substr(colon + 1);
    out.ipv6 = false;
    return Error::NoError;
}

}  // namespace Quessel
}  // namespace Norvane
