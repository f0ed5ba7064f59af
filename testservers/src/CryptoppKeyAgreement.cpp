/*
 * Holds one side of an elliptic curve Diffie-Hellman exchange and the AES key that comes out of
 * it. The key pair is made on construction, the public half leaves as hexadecimal text, and agree
 * combines the private half with the peer's key into key_. encrypt and decrypt refuse to run
 * unless key_ has 32 bytes, so agree has to succeed before them.
 */
#include "testservers/CryptoppKeyAgreement.h"

#include <cryptopp/aes.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/oids.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// The domain is set up before the constructor body runs, because the key lengths are asked of it
// and both blocks must have their size before GenerateKeyPair writes into them.
struct CryptoppKeyAgreement::Impl {
    Impl() : domain(CryptoPP::ASN1::secp521r1()) {
        private_key.New(domain.PrivateKeyLength());
        public_key.New(domain.PublicKeyLength());
        domain.GenerateKeyPair(rng, private_key, public_key);
    }
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::ECDH<CryptoPP::ECP>::Domain domain;
    CryptoPP::SecByteBlock private_key;
    CryptoPP::SecByteBlock public_key;
};

CryptoppKeyAgreement::CryptoppKeyAgreement() : impl_(new Impl) {}

// Defaulted here and not in the class, since destroying an owned Impl needs its full definition.
CryptoppKeyAgreement::~CryptoppKeyAgreement() = default;

// Upper-case digits, two per byte: an uncompressed point on this curve has 1 + 2 * 66 = 133 bytes
// and gives 266 characters.
std::string CryptoppKeyAgreement::public_key_hex() const {
    std::string text;
    CryptoPP::StringSource source(impl_->public_key.data(), impl_->public_key.size(), true,
                                  new CryptoPP::HexEncoder(new CryptoPP::StringSink(text), true));
    return text;
}

bool CryptoppKeyAgreement::agree(const std::string& peer_public_key_hex) {
    std::string peer;
    CryptoPP::StringSource source(peer_public_key_hex, true,
                                  new CryptoPP::HexDecoder(new CryptoPP::StringSink(peer)));
    // HexDecoder skips characters that are not hexadecimal digits, so malformed text shows up as a
    // wrong size here. Agree gets only a pointer and relies on this length.
    if (peer.size() != impl_->domain.PublicKeyLength()) {
        return false;
    }
    CryptoPP::SecByteBlock shared(impl_->domain.AgreedValueLength());
    // The last argument has the peer's key validated before use. On failure key_ keeps what it
    // held.
    if (!impl_->domain.Agree(shared, impl_->private_key,
                             reinterpret_cast<const CryptoPP::byte*>(peer.data()), true)) {
        return false;
    }
    CryptoPP::SHA256 hash;
    // The digest brings the 66 shared bytes down to 32, the key size of AES-256.
    key_.assign(CryptoPP::SHA256::DIGESTSIZE, 0);
    hash.CalculateDigest(key_.data(), shared.data(), shared.size());
    return true;
}

bool CryptoppKeyAgreement::decrypt(const std::vector<unsigned char>& cipher,
                                   const std::vector<unsigned char>& iv, std::string& plain) const {
    if (key_.size() != 32 || iv.size() != CryptoPP::AES::BLOCKSIZE) {
        return false;
    }
    // Wrong padding or a broken length throws; plain is then left alone.
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(key_.data(), key_.size(),
                                                                 iv.data());
        std::string out;
        CryptoPP::StringSource source(
            cipher.data(), cipher.size(), true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out)));
        plain = out;
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool CryptoppKeyAgreement::encrypt(const std::string& plain, const std::vector<unsigned char>& iv,
                                   std::vector<unsigned char>& cipher) const {
    if (key_.size() != 32 || iv.size() != CryptoPP::AES::BLOCKSIZE) {
        return false;
    }
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(key_.data(), key_.size(), iv.data());
    std::string out;
    CryptoPP::StringSource source(
        plain, true,
        new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(out)));
    // Replaces what cipher held. Padding rounds the size up to the next multiple of 16, so 20
    // bytes become 32.
    cipher.assign(out.begin(), out.end());
    return true;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
