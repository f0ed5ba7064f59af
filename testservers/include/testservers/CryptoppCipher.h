#pragma once

#include <string>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// AES-256-CBC with PKCS padding under a 32-byte key, computed with Crypto++ so
// that the test servers never share the client's own cipher code.
class CryptoppCipher {
public:
    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kIvLength = 16;

    // false when the key or the IV has the wrong length, or (decrypt) the
    // cipher text or its padding is bad; the output is then unchanged.
    static bool encrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                        const std::string& plain, std::string& cipher);
    static bool decrypt(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                        const std::string& cipher, std::string& plain);

    // kIvLength random bytes.
    static std::vector<unsigned char> random_iv();
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
