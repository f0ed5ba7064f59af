#pragma once

#include <cstdint>

namespace Norvane::Quessel {

// The system time in nanoseconds since 1970: the clock of every time on the data path (server
// timestamps, receive times, latencies) and of the messages made locally.
uint64_t now_ns();

}  // namespace Norvane::Quessel
