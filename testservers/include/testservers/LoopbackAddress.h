#pragma once

#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// An address of 127.0.0.0/8 that belongs to this process alone (derived from
// its process id), so that test processes running in parallel can each bind
// the same fixed port (443 for the HTTPS services) without colliding. Offsets
// 0 to 3 give four distinct addresses per process. Never 127.0.0.1, which the
// tests that use the name localhost share under a ctest resource lock.
std::string process_loopback_address(unsigned offset = 0);

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
