#include "platform/peer_posix.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zarn {
namespace platform {

namespace {

// Adds the owners of the sockets bound to port from one table of /proc/net: after a header
// line, one socket per line, "sl local_address rem_address st queues tr retrnsmt uid ...", the
// local address as hexadecimal address ":" hexadecimal port.
bool read_table(const char* path, uint16_t port, std::vector<uint32_t>* owners) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              uid)) {
            continue;
        }
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) {
            continue;
        }
        char* end = nullptr;
        const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
        if (end != local.c_str() + local.size() || local_port != port) {
            continue;
        }
        owners->push_back(static_cast<uint32_t>(uid));
    }
    return true;
}

}  // namespace

int udp_port_owners(uint16_t port, std::vector<uint32_t>* owners) {
    owners->clear();
    // The IPv6 table matters too: a dual-stack socket can send to an IPv4 group.
    if (!read_table("/proc/net/udp", port, owners)) {
        return errno != 0 ? errno : ENOENT;
    }
    read_table("/proc/net/udp6", port, owners);
    return 0;
}

uint32_t effective_user() {
    return static_cast<uint32_t>(geteuid());
}

}  // namespace platform
}  // namespace zarn
