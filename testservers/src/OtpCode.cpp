/*
 * Computes a counter-based one-time password as the HMAC-SHA512 of the counter, and converts
 * between bytes and hexadecimal text. The code is the whole digest, 64 bytes as 128 upper-case
 * digits, without the truncation to a few decimal digits.
 */
#include "testservers/OtpCode.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace Norvane {
namespace Quessel {
namespace TestServers {

std::string otp_code(const std::vector<unsigned char>& key, int64_t counter) {
    unsigned char message[8];
    const uint64_t value = static_cast<uint64_t>(counter);
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first, whatever the machine's byte order: counter 258 ends in the
        // bytes 1 and 2.
        message[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const unsigned char empty = 0;
    // data() of an empty vector may be null, so an empty key is passed as a real pointer with
    // length 0.
    HMAC(EVP_sha512(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), message,
         sizeof message, mac, &length);
    return bytes_to_hex(std::vector<unsigned char>(mac, mac + length));
}

// Accepts both letter cases. Odd length or a foreign character gives an empty result, just as
// empty input does.
std::vector<unsigned char> hex_to_bytes(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<unsigned char> bytes;
    if (hex.size() % 2 != 0) {
        return bytes;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::vector<unsigned char>();
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::string bytes_to_hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
