#include "channels/HostPort.h"

#include <boost/asio/ip/address_v6.hpp>
#include <cctype>

#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// text as an IPv6 address with a zone id after '%' or none; false when it is none.
bool read_unbracketed_address(const std::string& text, std::string& address, bool& zone) {
    const size_t percent = text.find('%');
    zone = percent != std::string::npos;
    address = text.substr(0, percent);
    return HostPort::is_ipv6_address(address);
}

std::string brackets_hint(const std::string& scheme, const std::string& address, bool zone,
                          const std::string& after) {
    return std::string("an IPv6 address goes in brackets, ") + (zone ? "without a zone id, " : "") +
           "as in " + scheme + "[" + address + "]" + after;
}

// A number as C writes one: decimal digits (octal after a leading 0), or hexadecimal digits
// after 0x.
bool is_c_number(const std::string& text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (text.empty()) {
        return false;
    }
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (hex ? !std::isxdigit(c) : !std::isdigit(c)) {
            return false;
        }
    }
    return true;
}

// 0 to 255 in decimal, without a leading zero.
bool is_decimal_byte(const std::string& text) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    int value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// Letters and digits of ASCII, whatever locale the application set: the C library's classes
// would take a byte of another script as a letter in some.
bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_letter_or_digit(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

// Numbers as is_c_number reads them, joined by dots; decimal_bytes tells whether they are four
// decimal numbers from 0 to 255 without leading zeros (an IPv4 address as it is written). More
// than four count too: no reader takes them for an address, and no top-level domain is digits
// alone, so they are a mistyped address, not a name.
bool is_numbers_joined_by_dots(const std::string& text, bool& decimal_bytes) {
    size_t parts = 0;
    bool decimal = true;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string part =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        ++parts;
        if (!is_c_number(part)) {
            decimal_bytes = false;
            return false;  // a name
        }
        decimal = decimal && is_decimal_byte(part);
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    decimal_bytes = parts == 4 && decimal;
    return true;
}

}  // namespace

bool HostPort::is_ipv4_in_another_form(const std::string& host) {
    bool decimal_bytes = false;
    return is_numbers_joined_by_dots(host, decimal_bytes) && !decimal_bytes;
}

std::string HostPort::why_not_host(const std::string& host) {
    if (host.empty()) {
        return "the host must not be empty";
    }
    if (has_control_or_space(host)) {
        return kControlOrSpace;
    }
    // One dot after the last label makes the name fully qualified (no search domain is tried
    // with it); the name is what comes before it.
    const bool qualified = host.size() > 1 && host.back() == '.';
    const std::string name = qualified ? host.substr(0, host.size() - 1) : host;
    bool decimal_bytes = false;
    // Numbers with a final dot are no address to any reader, and no name a name server has.
    if (is_numbers_joined_by_dots(name, decimal_bytes) && (qualified || !decimal_bytes)) {
        return kIpv4Form;
    }
    if (decimal_bytes) {
        return std::string();  // an IPv4 address
    }
    if (name.size() > 253) {
        return kNameTooLong;
    }
    // '_' is not a letter of a machine's name, but names that resolve hold it (service and
    // container names), and the resolver is the judge of those.
    size_t label_start = 0;
    for (;;) {
        const size_t dot = name.find('.', label_start);
        const size_t label_end = dot == std::string::npos ? name.size() : dot;
        if (label_end - label_start > 63) {
            return kLabelTooLong;
        }
        if (label_end == label_start || name[label_start] == '-' || name[label_end - 1] == '-') {
            return kNameForm;
        }
        for (size_t i = label_start; i < label_end; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (!is_ascii_letter_or_digit(c) && c != '-' && c != '_') {
                return kNameForm;
            }
        }
        if (dot == std::string::npos) {
            return std::string();
        }
        label_start = dot + 1;
    }
}

bool HostPort::has_control_or_space(const std::string& text) {
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= ' ' || c == 0x7f) {
            return true;
        }
    }
    return false;
}

std::string HostPort::shown(const std::string& text) {
    if (text.size() <= kShownWhole) {
        return zarn::printable(text);
    }
    return zarn::printable(text.substr(0, kShownStart)) + "... (" + std::to_string(text.size()) +
           " characters)";
}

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

std::string HostPort::bracket_hint(const std::string& text, const std::string& scheme,
                                   bool with_port) {
    std::string address;
    bool zone = false;
    if (!with_port) {
        return read_unbracketed_address(text, address, zone)
                   ? brackets_hint(scheme, address, zone, "")
                   : std::string();
    }
    // The last group of an address cannot be told from a port: a port after the last ':' is
    // taken as one, else the whole text as the address. Only a valid port is shown.
    const size_t last = text.rfind(':');
    const std::string before = last == std::string::npos ? std::string() : text.substr(0, last);
    const std::string port = last == std::string::npos ? std::string() : text.substr(last + 1);
    if (is_port_number(port) && read_unbracketed_address(before, address, zone)) {
        return brackets_hint(scheme, address, zone, ":" + port);
    }
    if (read_unbracketed_address(text, address, zone) ||
        read_unbracketed_address(before, address, zone)) {
        return brackets_hint(scheme, address, zone, ":<port>");
    }
    return std::string();
}

size_t HostPort::schemes_length(const std::string& text) {
    size_t length = 0;
    for (;;) {
        // A letter, then letters, digits, '+', '-' and '.', then "://".
        size_t end = length;
        if (end == text.size() || !is_ascii_letter(static_cast<unsigned char>(text[end]))) {
            return length;
        }
        while (end < text.size() &&
               (is_ascii_letter_or_digit(static_cast<unsigned char>(text[end])) ||
                text[end] == '+' || text[end] == '-' || text[end] == '.')) {
            ++end;
        }
        if (text.compare(end, 3, "://") != 0) {
            return length;
        }
        length = end + 3;
    }
}

std::string HostPort::written() const {
    return (ipv6 ? "[" + host + "]" : host) + ":" + port;
}

std::string HostPort::why_not(const std::string& text, Reading reading, const std::string& scheme,
                              HostPort& out) {
    static const char* const bad_port = "the port must be a number from 1 to 65535";
    // The broadcast endpoints are written "tcp://host:port", and a host copied from them would
    // otherwise be blamed on its port, whose text then starts with "//".
    const size_t schemes = schemes_length(text);
    if (schemes != 0) {
        HostPort rest;
        const std::string why = why_not(text.substr(schemes), reading, scheme, rest);
        return std::string(kNoScheme) +
               (why.empty() ? ", as in " + scheme + rest.written() : ", and " + why);
    }
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return "the '[' has no ']'";
        }
        const std::string address = text.substr(1, close - 1);
        if (!is_ipv6_address(address)) {
            return "the brackets must hold an IPv6 address, without a zone id";
        }
        if (close + 1 == text.size()) {
            return kNoPort;
        }
        if (text[close + 1] != ':') {
            return "the ']' must be followed by ':' and the port";
        }
        const std::string port = text.substr(close + 2);
        if (!is_port_number(port)) {
            return bad_port;
        }
        out.host = address;
        out.port = port;
        out.ipv6 = true;
        return std::string();
    }
    // Without brackets an IPv6 address would be split at its own ':' and looked up as a name.
    const std::string hint = bracket_hint(text, scheme, true);
    if (!hint.empty()) {
        return hint;
    }
    // The whole text, what a further ':' ends included: the resolver reads a name up to its first
    // NUL (the check and the connection would read different hosts), and a name server is no
    // place for white space or control characters.
    if (has_control_or_space(text)) {
        return kControlOrSpace;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return kNoPort;
    }
    std::string port = text.substr(colon + 1);
    if (reading == HOST_ARGUMENT) {
        const size_t start = text.find_first_not_of(':', colon);
        port = start == std::string::npos ? std::string()
                                          : text.substr(start, text.find(':', start) - start);
    }
    if (colon == 0) {
        return "the host must not be empty";
    }
    const std::string host = text.substr(0, colon);
    const std::string why_host = why_not_host(host);
    if (!why_host.empty()) {
        return why_host;
    }
    if (!is_port_number(port)) {
        return bad_port;
    }
    out.host = host;
    out.port = port;
    out.ipv6 = false;
    return std::string();
}

Error HostPort::parse(const std::string& text, HostPort& out, Reading reading) {
    const std::string why = why_not(text, reading, std::string(), out);
    if (why.empty()) {
        return Error::NoError;
    }
    if (why == kNoPort) {
        return Error(Error::INVALID, "No port found in host " + shown(text));
    }
    return Error(Error::INVALID, "Invalid host " + shown(text) + ": " + why);
}

}  // namespace Quessel
}  // namespace Norvane
