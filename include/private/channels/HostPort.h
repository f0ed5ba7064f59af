#pragma once

#include <cstddef>
#include <string>

#include "Error.h"

namespace Norvane {
namespace Quessel {

// A host and a port as the library reads them wherever one is given (the authentication host,
// the broadcast endpoints): "host:port" with a name or an IPv4 address, or "[address]:port" with
// an IPv6 address, whose own ':' would otherwise be taken for the separator. Both forms are
// checked alike: a host, and a port from 1 to 65535 in decimal digits (the resolver would wrap a
// larger one, try 0, and look a name up as a service, which a typing mistake then becomes). An
// IPv4 address is four decimal numbers from 0 to 255: the C library also reads one number, fewer
// than four, octal and hexadecimal as an address ("2130706523", "127.1", "0x7f00005b",
// "010.0.0.1"), where other readers see a name or another address, so such a host is refused
// rather than guessed at.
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

    // Splits text; out is changed only on success. Code 8 (INVALID) with these texts, text shown
    // as shown() gives it:
    // - "No port found in host <text>": no ':' after the host;
    // - "Invalid host <text>: " and why_not's reason otherwise.
    static Error parse(const std::string& text, HostPort& out, Reading reading = HOST_ARGUMENT);
    // Why text is not a host and a port ("" when it is one, and out is then set), one of:
    // - kNoScheme followed by ", as in <scheme><host>:<port>" (the rest as it works) or by ", and "
    //   and why the rest is not one either: text starts with one or more schemes ("tcp://");
    // - kNoPort: no ':' after the host;
    // - "an IPv6 address goes in brackets, as in <scheme>[<address>]:<port>": an IPv6 address
    //   without brackets, whose last group cannot be told from a port (the port shown when it is
    //   one); "..., without a zone id, as in ..." for one with a zone id;
    // - "the '[' has no ']'";
    // - "the brackets must hold an IPv6 address, without a zone id";
    // - "the ']' must be followed by ':' and the port";
    // - kControlOrSpace: a NUL, another control character, DEL or white space anywhere in text
    //   (after the port too), outside brackets;
    // - "the host must not be empty";
    // - kIpv4Form: the host is numbers joined by dots but not an IPv4 address as it must be
    //   written (is_ipv4_in_another_form);
    // - kNameTooLong, kLabelTooLong, kNameForm: a name longer than 253 characters, with a label
    //   (the part between two dots) longer than 63, or not of the form (why_not_host);
    // - "the port must be a number from 1 to 65535".
    // Only the address and the port of text are ever shown in it.
    static std::string why_not(const std::string& text, Reading reading, const std::string& scheme,
                               HostPort& out);
    static constexpr const char* kNoPort = "the port is missing";
    static constexpr const char* kNoScheme =
        "the host is written without a scheme (such as tcp:// or https://)";
    // The length of the schemes that text starts with ("tcp://", "https://tcp://": a letter,
    // then letters, digits, '+', '-' or '.', then "://"), 0 when it starts with none.
    static size_t schemes_length(const std::string& text);
    // "<host>:<port>", an IPv6 address in brackets.
    std::string written() const;
    static constexpr const char* kIpv4Form =
        "an IPv4 address must be four decimal numbers from 0 to 255 without leading zeros, as in "
        "127.0.0.91";
    static constexpr const char* kControlOrSpace =
        "the host must not hold white space, a NUL or another control character";
    static constexpr const char* kNameTooLong = "a host name must be at most 253 characters long";
    static constexpr const char* kLabelTooLong =
        "each label of a host name (the parts between dots) must be at most 63 characters long";
    // The one rule for a host that is a name or an IPv4 address, wherever one is given (the host
    // given to authenticate, the broadcast endpoints, the services' hosts): "" when host is one,
    // else why not, one of "the host must not be empty", kControlOrSpace, kIpv4Form (numbers
    // joined by dots that are not an IPv4 address as it is written, or are followed by a dot),
    // kNameTooLong (over 253 characters before a final dot), kLabelTooLong or kNameForm. A name
    // is labels of 1 to 63 letters, digits, '-' and '_' joined by dots, none beginning or ending
    // with '-', and may end with one more dot (fully qualified).
    static std::string why_not_host(const std::string& host);
    static constexpr const char* kNameForm =
        "a host name is labels of letters, digits, '-' and '_' joined by dots (one more dot may "
        "end it), no label empty or beginning or ending with '-'";
    // Numbers joined by dots, each decimal, octal after a leading 0 or hexadecimal after 0x, that
    // are not four decimal numbers from 0 to 255 without leading zeros: what the C library reads
    // as an IPv4 address (or would, but for a number too large), or more than four numbers, which
    // no reader takes for an address and which name nothing (no top-level domain is digits
    // alone); written as nothing sensible writes an address.
    static bool is_ipv4_in_another_form(const std::string& host);
    // Whether text holds a NUL, another control character, DEL or white space.
    static bool has_control_or_space(const std::string& text);
    // Outside text as an error may quote it: escaped as zarn::printable escapes it, and beyond
    // kShownWhole characters cut after its first kShownStart, followed by "... (<size>
    // characters)".
    static std::string shown(const std::string& text);
    static constexpr size_t kShownWhole = 300;
    static constexpr size_t kShownStart = 64;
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
