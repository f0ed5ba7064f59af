// The shared-key cipher and the hexadecimal writer.
// The failing-random-source test swaps the random method through the legacy interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarn/zarn_SharedKeyCipher.h"
#include "zarn/zarn_hex.h"
#include "zarn/zarn_once.h"

using zarn::SharedKeyCipher;
using Bytes = std::vector<unsigned char>;

namespace {

// The seed moves the starting byte and 31 is the step, both modulo 256: seed 1 gives 22, 53, 84
// and so on, wrapping from 239 at index 7 to 14 at index 8. The same arguments give the same bytes
// on every run, which the tests with a fixed key, IV or cipher text rely on.
Bytes pattern_bytes(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>((i * 31 + seed * 17 + 5) & 0xff);
    }
    return b;
}

// Plain texts of the lengths around the block size, with NUL and high bytes.
std::vector<std::string> sample_texts() {
    std::vector<std::string> texts;
    // Each side of a block boundary is covered: 15 bytes take one byte of padding, 16 take a whole
    // extra block, 17 spill into a second block.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u}) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            // Steps of 37 reach the high bytes at index 4 (148) and wrap to 3 at index 7. The text
            // of length 1 is a single NUL, so code that treated the data as a C string would lose
            // it.
            s[i] = static_cast<char>((i * 37) & 0xff);  // byte 0 is NUL
        }
        texts.push_back(s);
    }
    texts.push_back("{\"message_type\":\"subscribe\",\"topic\":\"A.B\"}");
    return texts;
}

// Gives each test a cipher that already holds a valid 32-byte key; key_ keeps the same bytes for
// tests that call OpenSSL or its command-line tool directly.
class CipherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zarn::library_init(), 0);  // the random engine feeds the IVs
        key_ = pattern_bytes(32, 1);
        cipher_.set_key(key_);
    }
    Bytes key_;
    SharedKeyCipher cipher_;
};

// A scratch directory for the command-line tool's files.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zarn_cipher_XXXXXX";
        const char* made = mkdtemp(tmpl);
        // An empty path marks a failed mkdtemp: ok() then returns false and the destructor removes
        // nothing.
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            // The overload that takes an error code reports a failed removal through it instead of
            // throwing out of the destructor.
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run_openssl(bool decrypt, const Bytes& key, const Bytes& iv, const std::string& in,
                const std::string& out) {
    // Passing the raw key and IV with -K and -iv means no password derivation and no salt header,
    // so the files hold bare cipher text as the cipher class produces it. The tool's messages are
    // discarded; a result other than 0 is the only sign of failure.
    const std::string cmd = std::string("openssl enc ") + (decrypt ? "-d " : "") +
                            "-aes-256-cbc -K " + zarn::to_hex(key) + " -iv " + zarn::to_hex(iv) +
                            " -in '" + in + "' -out '" + out + "' 2>/dev/null";
    return std::system(cmd.c_str());
}

}  // namespace

TEST(ToHex, WritesTwoLowerCaseDigitsPerByte) {
    struct Case {
        Bytes bytes;
        const char* hex;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0xAB, 0x0F}, "00ab0f"},
        {{0xff}, "ff"},
        {{0x01, 0x10, 0x7f, 0x80, 0xde, 0xad}, "01107f80dead"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zarn::to_hex(c.bytes), c.hex);
    }
    // Every byte value: each pair reads back as its byte.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    const std::string hex = zarn::to_hex(all);
    // Must stop the test on a mismatch: substr below throws when its start lies past the end of a
    // shorter string.
    ASSERT_EQ(hex.size(), 512u);
    for (int i = 0; i < 256; ++i) {
        // For example, byte 171 is read from offset 342 as "ab", which is 171 in base 16.
        EXPECT_EQ(std::stoi(hex.substr(i * 2, 2), nullptr, 16), i);
    }
    // stoi would also accept upper-case digits, a sign or leading blanks, so the alphabet is
    // checked separately.
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(CipherTest, RoundTripKeepsEveryByteAndPadsToWholeBlocks) {
    for (const std::string& plain : sample_texts()) {
        SCOPED_TRACE(plain.size());
        Bytes enc, iv;
        std::string err;
        ASSERT_EQ(cipher_.encrypt(plain, enc, iv, err), 0) << err;
        EXPECT_EQ(iv.size(), 16u);
        // Padding adds 1 to 16 bytes: 0 becomes 16, 15 becomes 16, 16 becomes 32 and 17 becomes
        // 32.
        EXPECT_EQ(enc.size(), plain.size() + 16 - plain.size() % 16);
        // Starts non-empty to show that decrypt replaces the output; for the empty text, back has
        // to end up empty.
        std::string back = "stale";
        ASSERT_EQ(cipher_.decrypt(enc, iv, back, err), 0) << err;
        EXPECT_EQ(back, plain);
    }
}

// In CBC mode the IV is mixed into the first block, so equal texts under one key give different
// cipher texts once the IVs differ.
TEST_F(CipherTest, EveryEncryptionHasAFreshIv) {
    Bytes enc1, iv1, enc2, iv2;
    std::string err;
    ASSERT_EQ(cipher_.encrypt("same text", enc1, iv1, err), 0);
    ASSERT_EQ(cipher_.encrypt("same text", enc2, iv2, err), 0);
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(enc1, enc2);
}

TEST(Cipher, KeyAndIvOfTheWrongSizeAreRefusedAndOutputsKept) {
    ASSERT_EQ(zarn::library_init(), 0);
    struct Case {
        size_t key_len;
        size_t iv_len;
        int rc;  // for decrypt; encrypt only checks the key
        const char* err;
    };
    const Case cases[] = {
        {0, 16, SharedKeyCipher::kNoKey, "EMPTY SHARED KEY"},
        {1, 16, SharedKeyCipher::kBadKeyLength, "SHARED KEY IS NOT 32 BYTES"},
        {31, 16, SharedKeyCipher::kBadKeyLength, "SHARED KEY IS NOT 32 BYTES"},
        {33, 16, SharedKeyCipher::kBadKeyLength, "SHARED KEY IS NOT 32 BYTES"},
        {32, 0, SharedKeyCipher::kBadIvLength, "IV IS NOT 16 BYTES"},
        {32, 15, SharedKeyCipher::kBadIvLength, "IV IS NOT 16 BYTES"},
        {32, 17, SharedKeyCipher::kBadIvLength, "IV IS NOT 16 BYTES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.key_len) + "/" + std::to_string(c.iv_len));
        SharedKeyCipher cipher;
        // The row with length 0 leaves set_key uncalled, which is the state that kNoKey stands
        // for.
        if (c.key_len > 0) {
            cipher.set_key(pattern_bytes(c.key_len, 2));
        }
        std::string plain_out = "untouched";
        std::string err;
        // The 32 bytes of cipher text are two whole blocks, so their length cannot be what causes
        // the refusal.
        EXPECT_EQ(cipher.decrypt(pattern_bytes(32, 3), pattern_bytes(c.iv_len, 4), plain_out, err),
                  c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(plain_out, "untouched");

        Bytes enc{1, 2}, iv{3};
        err.clear();
        const int enc_rc = cipher.encrypt("text", enc, iv, err);
        // In the rows with a good key only the IV given to decrypt is wrong. Encrypt makes its own
        // IV, so it succeeds there and the sentinel values in enc and iv are replaced.
        if (c.key_len == 32) {
            EXPECT_EQ(enc_rc, 0);
        } else {
            EXPECT_EQ(enc_rc, c.rc);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(enc, (Bytes{1, 2}));
            EXPECT_EQ(iv, Bytes{3});
        }
    }
}

TEST_F(CipherTest, BadCipherTextFailsWithTheOpenSslErrorAndKeepsTheOutput) {
    Bytes enc, iv;
    std::string err;
    ASSERT_EQ(cipher_.encrypt("a longer text that spans three blocks of data", enc, iv, err), 0);
    const Bytes last_block_missing(enc.begin(), enc.end() - 16);

    // The lengths are 0, 15 and 47 (the 45-byte text pads to 48, less one). None is a positive
    // multiple of 16, so decryption fails whatever the key and the bytes are.
    for (const Bytes& bad : {Bytes{}, pattern_bytes(15, 5), Bytes(enc.begin(), enc.end() - 1)}) {
        SCOPED_TRACE(bad.size());
        std::string plain_out = "untouched";
        err.clear();
        const int rc = cipher_.decrypt(bad, iv, plain_out, err);
        EXPECT_NE(rc, 0);
        // Compared as unsigned because an OpenSSL code with its top bit set turns negative in an
        // int.
        EXPECT_GT(static_cast<unsigned>(rc),
                  static_cast<unsigned>(SharedKeyCipher::kUnreportedError))
            << "an OpenSSL error code";
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(plain_out, "untouched");
    }
}

TEST_F(CipherTest, WrongKeyFailsThePaddingCheck) {
    // Fixed key, IV and text, so the result under the wrong key is fixed too.
    const Bytes iv = pattern_bytes(16, 9);
    const std::string plain = "one-time topic 0123456789";
    // EVP may write up to one block more than its input. The 25 bytes of text get 41 bytes of
    // room; Update writes 16, Final writes 16 after them, and the resize below cuts the buffer to
    // 32.
    Bytes enc(plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_.data(), iv.data()), 1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, enc.data(), &n1,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, enc.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    enc.resize(static_cast<size_t>(n1 + n2));

    std::string out, err;
    // Decrypting with the right key first shows that the cipher text is valid, so the failure
    // below can only come from the other key.
    ASSERT_EQ(cipher_.decrypt(enc, iv, out, err), 0);
    EXPECT_EQ(out, plain);

    SharedKeyCipher other;
    other.set_key(pattern_bytes(32, 2));
    std::string kept = "kept";
    EXPECT_NE(other.decrypt(enc, iv, kept, err), 0);
    EXPECT_EQ(kept, "kept");
}

TEST_F(CipherTest, AnEarlierUnrelatedErrorIsNotReportedAsThisOne) {
    // Fixed bytes, so that the padding check fails on every run: a cipher text made with a
    // random IV and decrypted with another key passes that check about once in 256 runs.
    const Bytes enc = pattern_bytes(32, 7);
    const Bytes iv = pattern_bytes(16, 9);
    std::string err;
    SharedKeyCipher other;
    other.set_key(pattern_bytes(32, 2));

    // An unrelated failure of this thread leaves a system error queued.
    ASSERT_EQ(BIO_new_file("/nonexistent/zarn-cipher-test", "r"), nullptr);
    // Peeking leaves the entry queued. OpenSSL hands out the oldest error of a thread first, so a
    // decrypt that did not clear the queue would report this one.
    ASSERT_NE(ERR_peek_error(), 0u);

    std::string kept = "kept";
    err.clear();
    const int rc = other.decrypt(enc, iv, kept, err);
    // The padding check's own error: not the queued system error, whose code is negative.
    EXPECT_GT(rc, SharedKeyCipher::kUnreportedError);
    // The step through unsigned avoids sign extension: a negative int widened directly to a 64-bit
    // unsigned long would set the upper 32 bits as well.
    EXPECT_FALSE(ERR_SYSTEM_ERROR(static_cast<unsigned long>(static_cast<unsigned>(rc))));
    EXPECT_NE(err.find("bad decrypt"), std::string::npos) << err;
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";
}

// A random method that fails without queuing an error, as the operating-system engine does
// when the generator fails.
int failing_bytes(unsigned char*, int) {
    // RAND_bytes signals success with 1, so 0 is a failure.
    return 0;
}
int failing_status() {
    return 0;
}

TEST_F(CipherTest, AFailureThatQueuedNothingNamesTheStep) {
    RAND_METHOD failing{};
    failing.bytes = &failing_bytes;
    failing.status = &failing_status;
    // The random method is process-wide. Nothing between the swap and the restore may leave the
    // test early, or later tests would encrypt with the failing generator; hence the checks come
    // after the restore.
    const RAND_METHOD* previous = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);
    Bytes enc = {1}, iv = {2};
    std::string err;
    const int rc = cipher_.encrypt("text", enc, iv, err);
    RAND_set_rand_method(previous);
    EXPECT_EQ(rc, SharedKeyCipher::kUnreportedError);
    EXPECT_EQ(err, "RAND_bytes failed without an OpenSSL error");
    EXPECT_EQ(enc, Bytes{1});
    EXPECT_EQ(iv, Bytes{2});
}

TEST_F(CipherTest, CommandLineToolDecryptsWhatTheCipherEncrypted) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const std::string& plain : sample_texts()) {
        SCOPED_TRACE(plain.size());
        Bytes enc, iv;
        std::string err;
        ASSERT_EQ(cipher_.encrypt(plain, enc, iv, err), 0) << err;
        write_file(dir.file("c.bin"), std::string(enc.begin(), enc.end()));
        // Status 0 also means that the tool accepted the padding. Both files are overwritten in
        // each round.
        ASSERT_EQ(run_openssl(true, key_, iv, dir.file("c.bin"), dir.file("p.bin")), 0);
        EXPECT_EQ(read_file(dir.file("p.bin")), plain);
    }
}

TEST_F(CipherTest, CipherDecryptsWhatTheCommandLineToolEncrypted) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    unsigned seed = 20;
    for (const std::string& plain : sample_texts()) {
        SCOPED_TRACE(plain.size());
        // Each text gets its own IV, starting from seed 21, and the same one on every run.
        const Bytes iv = pattern_bytes(16, ++seed);
        write_file(dir.file("p.bin"), plain);
        ASSERT_EQ(run_openssl(false, key_, iv, dir.file("p.bin"), dir.file("c.bin")), 0);
        const std::string enc = read_file(dir.file("c.bin"));
        // A salt header would show up here as extra bytes; 1000 bytes of text must give exactly
        // 1008.
        EXPECT_EQ(enc.size(), plain.size() + 16 - plain.size() % 16);
        std::string back, err;
        ASSERT_EQ(cipher_.decrypt(Bytes(enc.begin(), enc.end()), iv, back, err), 0) << err;
        EXPECT_EQ(back, plain);
    }
}

// Six threads share one cipher whose key was set before they started, each doing 300 round trips
// and 300 failing decryptions.
TEST_F(CipherTest, CallsOnSeveralThreadsOverlap) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move; each thread writes only its own
    // and needs no lock.
    std::vector<int> failures(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([this, t, &failures] {
            for (int i = 0; i < 300; ++i) {
                const std::string plain =
                    "thread " + std::to_string(t) + " item " + std::to_string(i);
                Bytes enc, iv;
                std::string err, back;
                if (cipher_.encrypt(plain, enc, iv, err) != 0 ||
                    cipher_.decrypt(enc, iv, back, err) != 0 || back != plain) {
                    ++failures[t];
                }
                // A failing call reports its own thread's error, not another's.
                std::string unchanged = "x";
                err.clear();
                // 15 bytes are not a whole block, so this must fail, fill err and leave the output
                // alone, even while other threads succeed.
                if (cipher_.decrypt(Bytes(15, 1), iv, unchanged, err) == 0 || err.empty() ||
                    unchanged != "x") {
                    ++failures[t];
                }
            }
        });
    }
    // The counts may be read only after every join, which also makes the threads' writes visible
    // here.
    for (auto& th : threads) {
        th.join();
    }
    for (int f : failures) {
        EXPECT_EQ(f, 0);
    }
}
