/*
 * Checks the wrapper against itself and against a Crypto++ counterpart. Most tests follow the same
 * path: make a key pair, exchange the public keys as hexadecimal text, derive on both sides and
 * compare the keys. The rest pin down the failures: a refused peer text keeps the earlier key, and
 * calls made before generate_keys leave their outputs alone and give an error text.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "dh/DHWrapper.h"
#include "testservers/CryptoppKeyAgreement.h"

using Norvane::Quessel::DHWrapper;
using Norvane::Quessel::TestServers::CryptoppKeyAgreement;

namespace {

// Generates a new pair on each call, replacing the wrapper's earlier one. EXPECT does not stop the
// caller, so after a failure the test goes on with an empty or partial result.
std::string public_key_of(DHWrapper& wrapper) {
    std::string error;
    std::string key;
    EXPECT_EQ(wrapper.generate_keys(error), 0u) << error;
    EXPECT_EQ(wrapper.get_public_key(key, error), 0u) << error;
    return key;
}

std::string lower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

TEST(DHWrapper, PublicKeyIsTheUncompressedPointInUpperCaseHex) {
    DHWrapper wrapper;
    const std::string key = public_key_of(wrapper);
    // 133 bytes at two digits each: the prefix 04 and two coordinates of 66 bytes.
    ASSERT_EQ(key.size(), 266u);
    EXPECT_EQ(key.substr(0, 2), "04");
    for (const char c : key) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << c;
    }
    EXPECT_EQ(wrapper.get_key(), nullptr);
}

TEST(DHWrapper, TwoWrappersAgreeOnOneKey) {
    DHWrapper a;
    DHWrapper b;
    const std::string key_a = public_key_of(a);
    const std::string key_b = public_key_of(b);
    std::string error;
    ASSERT_EQ(a.compute_shared_secret(key_b, error), 0u) << error;
    // One side reads upper case and the other lower case, so this also shows that the case of the
    // digits does not matter.
    ASSERT_EQ(b.compute_shared_secret(lower(key_a), error), 0u) << error;
    ASSERT_NE(a.get_key(), nullptr);
    ASSERT_NE(b.get_key(), nullptr);
    EXPECT_EQ(a.get_key()->size(), 32u);
    EXPECT_EQ(*a.get_key(), *b.get_key());
}

// The authentication server computes its side with Crypto++: both must come to
// SHA-256 of the same 66-byte secret, whichever side reads the other's text.
TEST(DHWrapper, AgreesWithCryptoppBothWays) {
    DHWrapper wrapper;
    CryptoppKeyAgreement server;
    const std::string client_key = public_key_of(wrapper);
    ASSERT_TRUE(server.agree(client_key));
    std::string error;
    ASSERT_EQ(wrapper.compute_shared_secret(server.public_key_hex(), error), 0u) << error;
    EXPECT_EQ(*wrapper.get_key(), server.key());

    // And the wrapper reads Crypto++'s text in lower case as well.
    CryptoppKeyAgreement other;
    // The wrapper still has the pair behind client_key, so a second peer can agree with it without
    // a new generate_keys; the new result replaces the first.
    ASSERT_TRUE(other.agree(client_key));
    ASSERT_EQ(wrapper.compute_shared_secret(lower(other.public_key_hex()), error), 0u) << error;
    EXPECT_EQ(*wrapper.get_key(), other.key());
}

TEST(DHWrapper, BadPeerTextsFailAndKeepTheEarlierKey) {
    DHWrapper wrapper;
    CryptoppKeyAgreement server;
    // Called only for its side effect, the key pair.
    public_key_of(wrapper);
    std::string error;
    ASSERT_EQ(wrapper.compute_shared_secret(server.public_key_hex(), error), 0u) << error;
    // A copy of the bytes, not the shared pointer, so that a change made in place would show up
    // too.
    const std::vector<unsigned char> agreed = *wrapper.get_key();

    std::string off_curve = server.public_key_hex();
    // Changes only the last digit of Y. Length and prefix stay right, so the text decodes and is
    // left for the curve check to refuse.
    off_curve.back() = off_curve.back() == '0' ? '1' : '0';
    // A valid point of another curve (P-256), uncompressed.
    const std::string p256_generator =
        "046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
        "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
    // The cases fail at different steps: the NUL before decoding; the letter G, the 265 digits and
    // the trailing zz while decoding; the empty text, the wrong point, the 66-byte cut and the
    // 65-byte P-256 point at the import.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not hexadecimal", std::string(266, 'G')},
        {"odd number of digits", server.public_key_hex().substr(1)},
        {"point not on the curve", off_curve},
        {"cut short", server.public_key_hex().substr(0, 132)},
        {"point of another curve", p256_generator},
        {"NUL inside", server.public_key_hex().substr(0, 10) + std::string(1, '\0') + "00"},
        {"trailing junk", server.public_key_hex() + "zz"},
    };
    for (const auto& c : cases) {
        // Without this, the text left by the previous case would satisfy the check that error is
        // not empty.
        error.clear();
        EXPECT_NE(wrapper.compute_shared_secret(c.text, error), 0u) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(*wrapper.get_key(), agreed) << c.name;
    }
}

TEST(DHWrapper, CallsOutOfOrderFail) {
    CryptoppKeyAgreement server;
    DHWrapper wrapper;
    std::string error;
    // A marker value: it shows that a failing get_public_key does not write to its output.
    std::string key = "unchanged";
    EXPECT_NE(wrapper.get_public_key(key, error), 0u);
    EXPECT_EQ(key, "unchanged");
    // No OpenSSL error is queued for a missing key pair: the text names the step.
    EXPECT_NE(error.find("reading the public key"), std::string::npos) << error;

    error.clear();
    EXPECT_NE(wrapper.compute_shared_secret(server.public_key_hex(), error), 0u);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(wrapper.get_key(), nullptr);
}

TEST(DHWrapper, ANewKeyPairGivesANewKey) {
    DHWrapper wrapper;
    CryptoppKeyAgreement server;
    std::string error;
    ASSERT_TRUE(server.agree(public_key_of(wrapper)));
    ASSERT_EQ(wrapper.compute_shared_secret(server.public_key_hex(), error), 0u) << error;
    const std::vector<unsigned char> first = *wrapper.get_key();

    CryptoppKeyAgreement second_server;
    // public_key_of replaces the wrapper's pair here, so both sides of the second agreement are
    // new.
    ASSERT_TRUE(second_server.agree(public_key_of(wrapper)));
    ASSERT_EQ(wrapper.compute_shared_secret(second_server.public_key_hex(), error), 0u) << error;
    EXPECT_NE(*wrapper.get_key(), first);
    EXPECT_EQ(*wrapper.get_key(), second_server.key());
}
