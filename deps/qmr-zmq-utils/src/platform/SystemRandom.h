#pragma once

#include <cstddef>

namespace yrd {
namespace platform {

// Fills `length` bytes from the operating system's random source. Returns 0, or the error
// number of the failing call.
int fillSystemRandom(void* buffer, size_t length);

}  // namespace platform
}  // namespace yrd
