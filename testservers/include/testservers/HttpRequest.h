#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testservers/ServerConnection.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// An HTTP/1.1 request as the client sent it: the request line's parts, the
// header fields in their order with their names as written, and the body.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // every byte read for it

    // The names of the header fields, in order.
    std::vector<std::string> header_names() const;
    // The value of the first field of that name (letter case ignored), or "".
    std::string header(const std::string& name) const;

    // Reads one request (head at most 16 KiB, body by Content-Length, at most
    // 64 KiB); false when the connection ends first or the request is malformed.
    static bool read(ServerConnection& connection, HttpRequest& out);
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
