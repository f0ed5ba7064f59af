#include "zarn/zarn_SharedKeyCipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

#include "zarn/zarn_OpenSslUse.h"

namespace zarn {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

}  // namespace

SharedKeyCipher::~SharedKeyCipher() {
    wipe_key();
}

void SharedKeyCipher::set_key(const std::vector<unsigned char>& key) {
    // Wiped first: assigning a longer key would move it and free the old bytes as they are.
    wipe_key();
    key_ = key;
}

void SharedKeyCipher::wipe_key() {
    if (!key_.empty()) {
        OPENSSL_cleanse(key_.data(), key_.size());
    }
    key_.clear();
}

int SharedKeyCipher::check_key(std::string& err) const {
    if (key_.empty()) {
        err = "EMPTY SHARED KEY";
        return kNoKey;
    }
    // OpenSSL reads exactly 32 key bytes: a shorter key would be read past its
    // end, a longer one silently cut.
    if (key_.size() != kKeyLength) {
        err = "SHARED KEY IS NOT 32 BYTES";
        return kBadKeyLength;
    }
    return 0;
}

int SharedKeyCipher::openssl_error(const char* step, std::string& err) {
    // The last error is the one the failed step raised; anything before it in the queue
    // belongs to that step too, since the queue was empty when the operation began.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        err = std::string(step) + " failed without an OpenSSL error";
        return kUnreportedError;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    err = text;
    const int result = static_cast<int>(code);
    return result != 0 ? result : kUnreportedError;
}

int SharedKeyCipher::encrypt(const std::string& plain, std::vector<unsigned char>& cipher_out,
                             std::vector<unsigned char>& iv_out, std::string& err) const {
    const OpenSslUse openssl;
    // What an earlier, unrelated call left queued on this thread is not this call's error.
    ERR_clear_error();
    int rc = check_key(err);
    if (rc != 0) {
        return rc;
    }
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    if (plain.size() > static_cast<size_t>(INT_MAX) - block) {
        err = "PLAIN TEXT TOO LONG";
        return kInputTooLong;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return openssl_error("EVP_CIPHER_CTX_new", err);
    }
    std::vector<unsigned char> iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
    if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return openssl_error("RAND_bytes", err);
    }
    if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key_.data(), iv.data()) != 1) {
        return openssl_error("EVP_EncryptInit_ex", err);
    }
    const size_t n = plain.size();
    std::vector<unsigned char> out(n + block - n % block);  // the padded length
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(n)) != 1) {
        return openssl_error("EVP_EncryptUpdate", err);
    }
    int final_written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return openssl_error("EVP_EncryptFinal_ex", err);
    }
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(final_written));
    cipher_out.swap(out);
    iv_out.swap(iv);
    return 0;
}

int SharedKeyCipher::decrypt(const std::vector<unsigned char>& cipher,
                             const std::vector<unsigned char>& iv, std::string& plain_out,
                             std::string& err) const {
    const OpenSslUse openssl;
    ERR_clear_error();
    int rc = check_key(err);
    if (rc != 0) {
        return rc;
    }
    const EVP_CIPHER* evp = EVP_aes_256_cbc();
    if (iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(evp))) {
        err = "IV IS NOT 16 BYTES";
        return kBadIvLength;
    }
    const size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(evp));
    if (cipher.size() > static_cast<size_t>(INT_MAX) - block) {
        err = "CIPHER TEXT TOO LONG";
        return kInputTooLong;
    }
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return openssl_error("EVP_CIPHER_CTX_new", err);
    }
    if (EVP_DecryptInit_ex(ctx.get(), evp, nullptr, key_.data(), iv.data()) != 1) {
        return openssl_error("EVP_DecryptInit_ex", err);
    }
    // EVP_DecryptUpdate may write up to one block more than it is given (it
    // holds back the last block until it sees the next), so the buffer has
    // room for a whole extra block.
    std::vector<unsigned char> out(cipher.size() + block);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, cipher.data(),
                          static_cast<int>(cipher.size())) != 1) {
        return openssl_error("EVP_DecryptUpdate", err);
    }
    int final_written = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) {
        return openssl_error("EVP_DecryptFinal_ex", err);
    }
    plain_out.assign(reinterpret_cast<const char*>(out.data()),
                     static_cast<size_t>(written) + static_cast<size_t>(final_written));
    return 0;
}

}  // namespace zarn
