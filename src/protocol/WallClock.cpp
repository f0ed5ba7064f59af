/*
 * Gives the system clock's time in nanoseconds since its epoch; it can jump back when the clock is
 * adjusted.
 */
#include "protocol/WallClock.h"

#include <chrono>

namespace Norvane::Quessel {

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace Norvane::Quessel
