#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The authentication server's side of the key exchange, computed with Crypto++
// (the client uses OpenSSL): an ECDH key pair on secp521r1, the agreed key
// SHA-256(shared secret), and AES-256-CBC with PKCS padding under that key.
class CryptoppKeyAgreement {
public:
    CryptoppKeyAgreement();  // makes a fresh key pair
    ~CryptoppKeyAgreement();
    CryptoppKeyAgreement(const CryptoppKeyAgreement&) = delete;
    CryptoppKeyAgreement& operator=(const CryptoppKeyAgreement&) = delete;

    // The uncompressed public point in upper-case hexadecimal.
    std::string public_key_hex() const;
    // Agrees with the peer's point (hexadecimal); false when it is not a valid
    // point of the curve.
    bool agree(const std::string& peer_public_key_hex);
    // The agreed 32-byte key (empty before agree succeeded).
    const std::vector<unsigned char>& key() const { return key_; }

    // Under key(); false when decryption or its padding fails.
    bool decrypt(const std::vector<unsigned char>& cipher, const std::vector<unsigned char>& iv,
                 std::string& plain) const;
    bool encrypt(const std::string& plain, const std::vector<unsigned char>& iv,
                 std::vector<unsigned char>& cipher) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<unsigned char> key_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
