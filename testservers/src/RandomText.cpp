/*
 * Makes random text for the test servers from OpenSSL's generator: random_hex() gives two
 * lower-case digits per byte, random_uuid_upper() an upper-case UUID.
 */
#include "testservers/RandomText.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> bytes(n);
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
        throw std::runtime_error("test servers: no random bytes");
    }
    return bytes;
}

std::string hex(const std::vector<unsigned char>& bytes, const char* digits) {
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace

std::string random_hex(size_t n) {
    return hex(random_bytes(n), "0123456789abcdef");
}

std::string random_uuid_upper() {
    std::vector<unsigned char> bytes = random_bytes(16);
    // The high half of byte 6 becomes 4, the UUID version for random ids, and the top two bits of
    // byte 8 become binary 10, the variant. A byte 0xAB turns into 0x4B at index 6 and stays 0xAB
    // at index 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    const std::string text = hex(bytes, "0123456789ABCDEF");
    return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
           text.substr(16, 4) + "-" + text.substr(20);
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
