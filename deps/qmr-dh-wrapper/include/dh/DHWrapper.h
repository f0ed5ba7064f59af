#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace Norvane {
namespace Quessel {

// One elliptic-curve Diffie-Hellman agreement on secp521r1: a key pair, its
// public point as hexadecimal text, the peer's point in the same form, and the
// 32-byte key SHA-256(shared secret).
//
// Every operation returns 0 on success, otherwise the OpenSSL error code of the
// failure with OpenSSL's text for it in the caller's error text. A step that
// fails without putting an error on OpenSSL's queue returns kUnreportedError
// with a text naming the step, so a failure never reads as success. Nothing
// throws and nothing logs. Calling order: generate_keys, get_public_key,
// compute_shared_secret, get_key. One thread at a time. Each operation, the
// construction and the destruction use OpenSSL inside a zarn::OpenSslUse
// stretch, so that no fork finds one of OpenSSL's locks taken by them.
class DHWrapper {
public:
    // Not an OpenSSL code: OpenSSL packs its library number, never 0, above bit 23.
    static constexpr unsigned long kUnreportedError = 1;

    DHWrapper();
    ~DHWrapper();

    unsigned long generate_keys(std::string& error);
    // The uncompressed point (0x04, x, y) in upper-case hexadecimal: 266 characters.
    unsigned long get_public_key(std::string& public_key, std::string& error);
    // peer_public_key: a point encoding in hexadecimal, either letter case.
    // On failure the key derived before, if any, stays.
    unsigned long compute_shared_secret(const std::string& peer_public_key, std::string& error);
    // Null until a derivation has succeeded.
    std::shared_ptr<std::vector<unsigned char>> get_key() const;

    // Takes the oldest error of this thread's OpenSSL queue (and drops the rest):
    // writes its text and returns its code; 0 with the text unchanged when the
    // queue is empty.
    static unsigned long get_openssl_error(std::string& error);

private:
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<std::vector<unsigned char>> derived_key_;
};

}  // namespace Quessel
}  // namespace Norvane
