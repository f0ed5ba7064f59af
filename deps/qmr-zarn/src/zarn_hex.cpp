/*
 * Turns bytes into lowercase hex, two digits each: 0x0a, 0xff give "0aff"; empty input gives an
 * empty string.
 */
#include "zarn/zarn_hex.h"

#include <iomanip>
#include <sstream>

namespace zarn {

std::string to_hex(const std::vector<unsigned char>& bytes) {
    std::ostringstream out;
    out << std::hex << std::setfill('0');
    for (const unsigned char b : bytes) {
        out << std::setw(2) << static_cast<unsigned>(b);
    }
    return out.str();
}

}  // namespace zarn
