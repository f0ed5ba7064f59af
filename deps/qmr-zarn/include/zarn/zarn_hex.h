#pragma once

#include <string>
#include <vector>

namespace zarn {

// Two lower-case hexadecimal digits per byte, in order, without separator or prefix.
std::string to_hex(const std::vector<unsigned char>& bytes);

}  // namespace zarn
