#pragma once

#include <cstddef>

// The operating system's cryptographic random generator. Every function returns
// 0 or an error number of the operating system.

namespace zarn {
namespace platform {

// Checks that the generator can be used (the kernel's pool is ready).
int random_source_open();
// Fills len bytes at buffer; retries after interruptions and short reads.
int random_fill(void* buffer, size_t len);
// Mixes len caller bytes into the generator's pool (without crediting entropy);
// the bytes are only read.
int random_add_seed(const void* buffer, size_t len);

}  // namespace platform
}  // namespace zarn
