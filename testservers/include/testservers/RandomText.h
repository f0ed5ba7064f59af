#pragma once

#include <cstddef>
#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// n random bytes from OpenSSL as 2n lower-case hexadecimal digits: tokens,
// session ids and request keys of the test services.
std::string random_hex(size_t n);

// A random version-4 UUID in text form, upper case.
std::string random_uuid_upper();

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
