/*
 * Runs one side of an elliptic-curve Diffie-Hellman agreement on secp521r1 through OpenSSL and
 * keeps SHA-256 of the shared secret as the key. generate_keys must succeed first; get_public_key
 * then gives the text for the peer, and compute_shared_secret takes the peer's text and stores the
 * result that get_key hands out. These steps share key_, the own pair, and derived_key_, and a
 * failed step leaves both as they were. A step returns 0 for success, otherwise an OpenSSL code or
 * kUnreportedError, with the reason in error.
 */
#include "dh/DHWrapper.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "zarn/zarn_OpenSslUse.h"

namespace Norvane {
namespace Quessel {

namespace {

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Holds secret bytes and wipes them when it goes.
struct SecretBytes {
    explicit SecretBytes(size_t n) : bytes(n) {}
    ~SecretBytes() {
        if (!bytes.empty()) {
            // Unlike a plain memset before a free, OPENSSL_cleanse is not optimised away. It
            // covers the current buffer only, so bytes must not be made to reallocate while it
            // holds a secret.
            OPENSSL_cleanse(bytes.data(), bytes.size());
        }
    }
    std::vector<unsigned char> bytes;
};

// The failure of one step: OpenSSL's own error when it queued one, otherwise a
// text that names the step.
unsigned long fail(const char* step, std::string& error) {
    const unsigned long code = DHWrapper::get_openssl_error(error);
    if (code != 0) {
        return code;
    }
    error = std::string(step) + " failed without an OpenSSL error";
    return DHWrapper::kUnreportedError;
}

// Takes ownership of key. The deleter has to be given here because EVP_PKEY is an incomplete type
// that plain delete cannot release.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
    return std::shared_ptr<EVP_PKEY>(key, PkeyFree());
}

}  // namespace

DHWrapper::DHWrapper() {
    const zarn::OpenSslUse openssl;
    // An empty key without a type: its base id is not EVP_PKEY_EC, which is how the other methods
    // notice that generate_keys has not succeeded yet.
    key_ = share(EVP_PKEY_new());
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

DHWrapper::~DHWrapper() {
    const zarn::OpenSslUse openssl;
    // Members are destroyed after the destructor's body, when the local openssl object is already
    // gone; the explicit reset drops the key while that object still exists.
    key_.reset();
}

unsigned long DHWrapper::get_openssl_error(std::string& error) {
    const zarn::OpenSslUse openssl;
    // Takes the oldest entry, the first error queued. With an empty queue the result is 0 and
    // error stays untouched, which fail relies on to put in its own text.
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return 0;
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    error = text;
    // What follows on the queue belongs to the same failure; it must not be
    // taken for the cause of a later one.
    ERR_clear_error();
    return code;
}

unsigned long DHWrapper::generate_keys(std::string& error) {
    const zarn::OpenSslUse openssl;
    // The queue belongs to the thread and may hold errors of earlier, unrelated calls; left there,
    // fail would report one of them as the cause.
    ERR_clear_error();
    PkeyCtxPtr param_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    if (!param_ctx) {
        return fail("creating the key context", error);
    }
    // These calls can also return negative values, such as -2 for an unsupported operation, so the
    // test is <= 0 rather than a comparison with 0.
    if (EVP_PKEY_paramgen_init(param_ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(param_ctx.get(), NID_secp521r1) <= 0) {
        return fail("selecting the curve secp521r1", error);
    }
    EVP_PKEY* raw_params = nullptr;
    if (EVP_PKEY_paramgen(param_ctx.get(), &raw_params) <= 0) {
        return fail("generating the curve parameters", error);
    }
    PkeyPtr params(raw_params);
    PkeyCtxPtr key_ctx(EVP_PKEY_CTX_new(params.get(), nullptr));
    if (!key_ctx) {
        return fail("creating the key-generation context", error);
    }
    if (EVP_PKEY_keygen_init(key_ctx.get()) <= 0) {
        return fail("starting the key generation", error);
    }
    EVP_PKEY* pair = nullptr;
    if (EVP_PKEY_keygen(key_ctx.get(), &pair) <= 0) {
        return fail("generating the key pair", error);
    }
    // Reached only with a complete pair, so a failed generation keeps the earlier one.
    // derived_key_ is not touched: get_key goes on returning the earlier agreement's key until the
    // next successful compute_shared_secret.
    key_ = share(pair);
    return 0;
}

unsigned long DHWrapper::get_public_key(std::string& public_key, std::string& error) {
    const zarn::OpenSslUse openssl;
    ERR_clear_error();
    // The key's own point form, uncompressed unless set otherwise.
    size_t length = 0;
    // The type test comes first and short-circuits for the empty key. The null buffer makes the
    // second call report just the size: 133 bytes for an uncompressed point on this curve, 1
    // prefix byte and two coordinates of 66.
    if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) !=
            1 ||
        length == 0) {
        return fail("reading the public key (no key pair generated)", error);
    }
    std::vector<unsigned char> point(length);
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size(), &length) != 1) {
        return fail("reading the public key", error);
    }
    std::string text(length * 2 + 1, '\0');
    size_t written = 0;
    // The separator '\0' means no character between bytes. For 133 bytes, text has room for 267
    // characters and written becomes 267, so the resize below leaves 266 digits.
    if (OPENSSL_buf2hexstr_ex(&text[0], text.size(), &written, point.data(), length, '\0') != 1) {
        return fail("writing the public key as hexadecimal", error);
    }
    text.resize(written > 0 ? written - 1 : 0);  // the count includes the terminating NUL
    public_key = text;
    return 0;
}

unsigned long DHWrapper::compute_shared_secret(const std::string& peer_public_key,
                                               std::string& error) {
    const zarn::OpenSslUse openssl;
    ERR_clear_error();
    char group[80];
    size_t group_length = 0;
    if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &group_length) != 1) {
        return fail("reading the curve (no key pair generated)", error);
    }
    // The decoder gets a C string and would stop at the first NUL, silently ignoring whatever
    // follows it.
    if (peer_public_key.find('\0') != std::string::npos) {
        error = "the peer's public key holds a NUL character";
        return kUnreportedError;
    }
    // Decoding queues an error for a character that is not a hexadecimal digit
    // and for an odd count of digits.
    std::vector<unsigned char> point(peer_public_key.size() / 2 + 1);
    size_t point_length = 0;
    // The buffer's one spare byte keeps point.data() usable for an empty text, which decodes
    // successfully to zero bytes and is refused before the import.
    if (OPENSSL_hexstr2buf_ex(point.data(), point.size(), &point_length, peer_public_key.c_str(),
                              '\0') != 1) {
        return fail("decoding the peer's public key", error);
    }
    // Importing checks that the point lies on the curve.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point_length),
        OSSL_PARAM_construct_end()};
    // The params array only points into group and point, so both must stay alive and unchanged
    // until EVP_PKEY_fromdata has run. The group is the own key's, so a point encoded for another
    // curve does not import.
    PkeyCtxPtr import_ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!import_ctx || EVP_PKEY_fromdata_init(import_ctx.get()) <= 0) {
        return fail("creating the peer key context", error);
    }
    EVP_PKEY* raw_peer = nullptr;
    if (point_length == 0 ||
        EVP_PKEY_fromdata(import_ctx.get(), &raw_peer, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
        return fail("importing the peer's public key", error);
    }
    PkeyPtr peer(raw_peer);

    PkeyCtxPtr derive_ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!derive_ctx || EVP_PKEY_derive_init(derive_ctx.get()) <= 0) {
        return fail("starting the derivation", error);
    }
    if (EVP_PKEY_derive_set_peer(derive_ctx.get(), peer.get()) <= 0) {
        return fail("setting the peer's public key", error);
    }
    size_t secret_length = 0;
    // With a null buffer this only reports the size needed; the second call writes the secret and
    // sets secret_length to the bytes written, which is the count hashed.
    if (EVP_PKEY_derive(derive_ctx.get(), nullptr, &secret_length) <= 0 || secret_length == 0) {
        return fail("sizing the shared secret", error);
    }
    SecretBytes secret(secret_length);
    if (EVP_PKEY_derive(derive_ctx.get(), secret.bytes.data(), &secret_length) <= 0) {
        return fail("deriving the shared secret", error);
    }

    MdCtxPtr digest(EVP_MD_CTX_new());
    auto hashed = std::make_shared<std::vector<unsigned char>>(EVP_MAX_MD_SIZE);
    unsigned int hashed_length = 0;
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), secret.bytes.data(), secret_length) != 1 ||
        EVP_DigestFinal_ex(digest.get(), hashed->data(), &hashed_length) != 1) {
        // A failed hash may already have written part of its output, and a plain vector does not
        // wipe itself.
        OPENSSL_cleanse(hashed->data(), hashed->size());
        return fail("hashing the shared secret", error);
    }
    // Cuts the buffer from EVP_MAX_MD_SIZE to the 32 bytes of SHA-256.
    hashed->resize(hashed_length);
    // Points to a new vector instead of overwriting the old one, so a caller that still holds an
    // earlier get_key result keeps those bytes.
    derived_key_ = hashed;
    return 0;
}

// Null until an agreement has succeeded. The caller shares the vector with the wrapper, so writing
// through the pointer changes the stored key too.
std::shared_ptr<std::vector<unsigned char>> DHWrapper::get_key() const {
    return derived_key_;
}

}  // namespace Quessel
}  // namespace Norvane
