/*
 * Encrypts and decrypts whole strings with AES in CBC mode, under a key and IV that the caller
 * passes in. Both directions check the lengths, build the result in a local string and swap it
 * into the output at the end, so a false return leaves the caller's output as it was.
 */
#include "testservers/CryptoppCipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>

namespace Norvane {
namespace Quessel {
namespace TestServers {

bool CryptoppCipher::encrypt(const std::vector<unsigned char>& key,
                             const std::vector<unsigned char>& iv, const std::string& plain,
                             std::string& cipher) {
    // The cipher constructor takes the IV as a bare pointer without a length, so a short one would
    // be read past its end.
    if (key.size() != kKeyLength || iv.size() != kIvLength) {
        return false;
    }
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption encryption(key.data(), key.size(), iv.data());
        std::string out;
        // The flag true pumps all input through before the constructor returns, so out is complete
        // afterwards. The source owns the filter and the filter its sink. Padding adds 1 to 16
        // bytes: 16 bytes of text become 32.
        CryptoPP::StringSource source(
            plain, true,
            new CryptoPP::StreamTransformationFilter(encryption, new CryptoPP::StringSink(out)));
        cipher.swap(out);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool CryptoppCipher::decrypt(const std::vector<unsigned char>& key,
                             const std::vector<unsigned char>& iv, const std::string& cipher,
                             std::string& plain) {
    if (key.size() != kKeyLength || iv.size() != kIvLength) {
        return false;
    }
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption decryption(key.data(), key.size(), iv.data());
        std::string out;
        // A length that is no multiple of 16, or padding that does not fit, makes the filter
        // throw, which ends as false.
        CryptoPP::StringSource source(
            cipher, true,
            new CryptoPP::StreamTransformationFilter(decryption, new CryptoPP::StringSink(out)));
        plain.swap(out);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

std::vector<unsigned char> CryptoppCipher::random_iv() {
    CryptoPP::AutoSeededRandomPool rng;
    std::vector<unsigned char> iv(kIvLength);
    rng.GenerateBlock(iv.data(), iv.size());
    return iv;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
