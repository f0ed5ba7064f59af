#pragma once

#include <string>

#include "Error.h"

namespace Norvane {
namespace Quessel {

// A host and a port as the library reads them wherever one is given (the authentication host,
// the broadcast endpoints): "host:port" with a name or an IPv4 address, or "[address]:port" with
// an IPv6 address, whose own ':' would otherwise be taken for the separator. Both forms are
// checked alike: a host, and a port from 1 to 65535 in decimal digits (the resolver would wrap a
// larger one, try 0, and look a name up as a service, which a typing mistake then becomes).
struct HostPort {
    // How much may follow the host.
    enum Reading {
        // The authentication host, read as it always was without brackets: a run of ':' counts
        // as one separator, and a further ':' ends the port (what follows it is ignored).
        HOST_ARGUMENT,
        // A broadcast endpoint after "tcp://": one ':' and the port, nothing after it.
        ENDPOINT,
    };

    std::string host;   // an IPv6 address without its brackets; never empty
    std::string port;   // 1 to 65535 in decimal digits
    bool ipv6 = false;  // the host is an IPv6 address given in brackets

    // Splits text; out is changed only on success. Code 8 (INVALID) with these texts:
    // - "No port found in host <text>": no ':' after the host;
    // - "Invalid host <text>: " and why_not's reason otherwise.
    static Error parse(const std::string& text, HostPort& out, Reading reading = HOST_ARGUMENT);
    // Why text is not a host and a port ("" when it is one, and out is then set), one of:
    // - kNoPort: no ':' after the host;
    // - "an IPv6 address goes in brackets, as in <scheme>[<address>]:<port>": an IPv6 address
    //   without brackets, whose last group cannot be told from a port (the port shown when it is
    //   one); "..., without a zone id, as in ..." for one with a zone id;
    // - "the '[' has no ']'";
    // - "the brackets must hold an IPv6 address, without a zone id";
    // - "the ']' must be followed by ':' and the port";
    // - "the host must not be empty";
    // - "the port must be a number from 1 to 65535".
    // Only the address and the port of text are ever shown in it.
    static std::string why_not(const std::string& text, Reading reading, const std::string& scheme,
                               HostPort& out);
    static constexpr const char* kNoPort = "the port is missing";
    // A port from 1 to 65535 in decimal, at most five digits.
    static bool is_port_number(const std::string& port);
    // An IPv6 address as the system reads one (no zone id, no brackets).
    static bool is_ipv6_address(const std::string& text);
    // The hint for text that reads as an IPv6 address without brackets (with a zone id or
    // none), followed by ':' and a port or not: "an IPv6 address goes in brackets, ..." as
    // why_not gives it; "" when text does not read so.
    static std::string bracket_hint(const std::string& text, const std::string& scheme, bool port);
};

}  // namespace Quessel
}  // namespace Norvane
