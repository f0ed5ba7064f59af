#pragma once

#include <string>

#include "Error.h"

namespace Norvane {
namespace Quessel {

// A host and a port as the library reads them wherever one is given (the authentication host,
// the broadcast endpoints): "host:port" with a name or an IPv4 address, or "[address]:port" with
// an IPv6 address, whose own ':' would otherwise be taken for the separator.
struct HostPort {
    std::string host;   // an IPv6 address without its brackets
    std::string port;   // in brackets: the port, checked; else all after the first ':', unchecked
    bool ipv6 = false;  // the host is an IPv6 address given in brackets

    // Splits text; out is changed only on success. Code 8 (INVALID) with these texts:
    // - "No port found in host <text>": no ':' after the host;
    // - "Invalid host <text>: an IPv6 address goes in brackets, as in [<address>]:<port>": an IPv6
    //   address without brackets, whose last group cannot be told from a port ("<port>" itself
    //   when the whole text reads as an address);
    // - "Invalid host <text>: the '[' has no ']'";
    // - "Invalid host <text>: the brackets must hold an IPv6 address, without a zone id";
    // - "Invalid host <text>: the ']' must be followed by ':' and the port";
    // - "Invalid host <text>: the port must be a number from 1 to 65535" (after brackets only).
    static Error parse(const std::string& text, HostPort& out);
    // A port from 1 to 65535 in decimal, at most five digits.
    static bool is_port_number(const std::string& port);
    // An IPv6 address as the system reads one (no zone id, no brackets).
    static bool is_ipv6_address(const std::string& text);
};

}  // namespace Quessel
}  // namespace Norvane
