#include "testservers/LoopbackAddress.h"

#include <unistd.h>

#include <cstdint>

namespace Norvane {
namespace Quessel {
namespace TestServers {

std::string process_loopback_address(unsigned offset) {
    // Process ids stay below 2^22, so pid * 4 + offset is unique per process and
    // fits the 254 * 65536 addresses 127.1.0.0 to 127.254.255.255.
    const uint32_t value = (static_cast<uint32_t>(getpid()) * 4u + (offset & 3u)) % (254u * 65536u);
    return "127." + std::to_string(1 + value / 65536) + "." + std::to_string(value / 256 % 256) +
           "." + std::to_string(value % 256);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
