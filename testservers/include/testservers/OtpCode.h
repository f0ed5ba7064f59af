#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The one-time code as the service computes it, with OpenSSL: HMAC-SHA-512
// under key of the counter's 8 bytes, most significant first; the whole MAC
// (no truncation) in 128 upper-case hexadecimal digits. The key is used as
// given: HMAC itself pads a shorter key with zeros.
std::string otp_code(const std::vector<unsigned char>& key, int64_t counter);

// Hexadecimal text to bytes (either letter case); empty when the text is not
// an even number of hexadecimal digits.
std::vector<unsigned char> hex_to_bytes(const std::string& hex);

// Bytes to upper-case hexadecimal text.
std::string bytes_to_hex(const std::vector<unsigned char>& bytes);

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
