/*
 * Reads one HTTP request from a connection and splits it into request line, header fields and
 * body, keeping the received bytes in raw as well. The head may take up to 16 KiB and the body up
 * to 64 KiB. A body is read only when Content-Length announces one. When read returns false, out
 * may be partly filled.
 */
#include "testservers/HttpRequest.h"

#include <strings.h>

#include <cstdlib>

namespace Norvane {
namespace Quessel {
namespace TestServers {

std::vector<std::string> HttpRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& field : headers) {
        names.push_back(field.first);
    }
    return names;
}

// Ignores letter case and returns the first match. A missing field and an empty one look the same
// to the caller.
std::string HttpRequest::header(const std::string& name) const {
    for (const auto& field : headers) {
        if (strcasecmp(field.first.c_str(), name.c_str()) == 0) {
            return field.second;
        }
    }
    return std::string();
}

bool HttpRequest::read(ServerConnection& connection, HttpRequest& out) {
    out = HttpRequest();
    std::string head;
    if (!connection.read_until("\r\n\r\n", 16 * 1024, head)) {
        return false;
    }
    out.raw = head;
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t first = request_line.find(' ');
    // Without a first space, npos is passed on unchanged; npos + 1 would wrap to 0 and search from
    // the start.
    const size_t second = request_line.find(' ', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return false;
    }
    out.method = request_line.substr(0, first);
    out.target = request_line.substr(first + 1, second - first - 1);
    out.version = request_line.substr(second + 1);
    size_t at = line_end + 2;
    while (at < head.size()) {
        // Relies on head including its closing empty line, which is where the loop stops.
        line_end = head.find("\r\n", at);
        if (line_end == at) {
            break;  // the empty line that ends the head
        }
        const std::string line = head.substr(at, line_end - at);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search gives npos, and erase then empties it.
        value.erase(0, value.find_first_not_of(" \t"));
        out.headers.emplace_back(line.substr(0, colon), value);
        at = line_end + 2;
    }
    const std::string length_text = out.header("Content-Length");
    if (!length_text.empty()) {
        char* end = nullptr;
        const unsigned long length = std::strtoul(length_text.c_str(), &end, 10);
        // end must have reached the terminating zero, so "12x" is refused; the limit is checked
        // before anything is read.
        if (*end != '\0' || length > 64 * 1024) {
            return false;
        }
        if (!connection.read_exact(length, out.body)) {
            return false;
        }
        out.raw += out.body;
    }
    return true;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
