/*
 * Builds a small set of test certificates in memory with OpenSSL: two certificate authorities, one
 * server key, and four server certificates on that key, each wrapped in its own TLS server
 * context. The constructor does all the work, and server_context() then picks a context by the
 * position of the choice. Only the first authority's certificate is written to disk, in a fresh
 * directory under /tmp, for clients to load as their root. The destructor removes that file and
 * directory.
 */
#include "testservers/TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Turns a failed step into an exception, for example "test certificates: signing failed". Objects
// already held in the smart pointers are freed as it unwinds.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what + " failed");
    }
}

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

bool is_ip_literal(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two; the parsed address itself is not
    // used.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context names the certificate being built, from which the "hash" value of the key
    // identifier is computed. The public key must therefore be set before that extension is added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "certificate extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after the
    // others.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for subject_key, signed with issuer_key (self-signed when
// issuer is null), valid from not_before to not_after seconds from now.
X509Ptr make_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer,
                         EVP_PKEY* issuer_key, long not_before, long not_after, bool is_ca,
                         const std::string& alt_names, long serial) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "certificate allocation");
    // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Offsets are in seconds from the current time; a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
    X509_set_pubkey(cert.get(), subject_key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("nvqqx test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    // A self-signed certificate takes its own subject as issuer, which is why the subject name is
    // filled in before this point.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // An authority may only sign certificates and revocation lists, while a server certificate is
    // limited to TLS server use and carries the host names. alt_names is ignored for an authority,
    // so those callers pass an empty string.
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension above. X509_sign
    // returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
    return cert;
}

CtxPtr make_server_context(X509* cert, EVP_PKEY* key) {
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    check(ctx != nullptr, "server context");
    check(SSL_CTX_use_certificate(ctx.get(), cert) == 1, "loading the server certificate");
    // Loaded after the certificate, so OpenSSL also checks that the two belong together. The
    // context takes its own references to both.
    check(SSL_CTX_use_PrivateKey(ctx.get(), key) == 1, "loading the server key");
    return ctx;
}

}  // namespace

// Owns every OpenSSL object made here. The raw pointers that server_context() gives out belong to
// contexts and must not be used after the TestCertificates object is gone.
struct TestCertificates::Impl {
    PkeyPtr ca_key;
    X509Ptr ca;
    PkeyPtr other_ca_key;
    X509Ptr other_ca;
    PkeyPtr server_key;
    std::vector<X509Ptr> server_certs;  // in the order of CertificateChoice
    std::vector<CtxPtr> contexts;
};

TestCertificates::TestCertificates(const std::vector<std::string>& hosts) : impl_(new Impl) {
    std::string alt_names;
    for (const auto& host : hosts) {
        if (!alt_names.empty()) {
            alt_names += ",";
        }
        alt_names += (is_ip_literal(host) ? "IP:" : "DNS:") + host;
    }
    check(!alt_names.empty(), "a certificate without hosts");
    const long day = 24 * 3600;
    impl_->ca_key = make_key();
    // Valid from a day ago, so that a clock running a little behind does not find it not yet
    // valid.
    impl_->ca = make_certificate(impl_->ca_key.get(), "nvqqx test CA", nullptr, impl_->ca_key.get(),
                                 -day, 30 * day, true, "", 1);
    impl_->other_ca_key = make_key();
    impl_->other_ca = make_certificate(impl_->other_ca_key.get(), "nvqqx untrusted CA", nullptr,
                                       impl_->other_ca_key.get(), -day, 30 * day, true, "", 2);
    impl_->server_key = make_key();
    EVP_PKEY* key = impl_->server_key.get();
    // The certificate a client should accept: first authority, the given hosts, valid now. The
    // order of these four calls fixes the index of each context, so it has to follow
    // CertificateChoice.
    impl_->server_certs.push_back(make_certificate(key, "nvqqx test server", impl_->ca.get(),
                                                   impl_->ca_key.get(), -day, 30 * day, false,
                                                   alt_names, 10));
    // Same key, names and dates, but signed by the authority that is not in ca_file_, so a client
    // that loads only that file cannot build a chain.
    impl_->server_certs.push_back(make_certificate(key, "nvqqx test server", impl_->other_ca.get(),
                                                   impl_->other_ca_key.get(), -day, 30 * day, false,
                                                   alt_names, 11));
    // Correctly signed and in date, but for a host name that is not among the given hosts unless a
    // caller passes that very name.
    impl_->server_certs.push_back(make_certificate(key, "other.invalid", impl_->ca.get(),
                                                   impl_->ca_key.get(), -day, 30 * day, false,
                                                   "DNS:other.invalid", 12));
    // Expired: its validity began two days ago and ended one day ago.
    impl_->server_certs.push_back(make_certificate(key, "nvqqx test server", impl_->ca.get(),
                                                   impl_->ca_key.get(), -2 * day, -day, false,
                                                   alt_names, 13));
    for (const auto& cert : impl_->server_certs) {
        impl_->contexts.push_back(make_server_context(cert.get(), key));
    }

    char pattern[] = "/tmp/nvqqx_certs_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    check(mkdtemp(pattern) != nullptr, "creating the certificate directory");
    directory_ = pattern;
    ca_file_ = directory_ + "/ca.pem";
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    check(out != nullptr, "creating the CA file");
    // The result is checked only after fclose, so that a failed write does not leave the stream
    // open.
    const bool written = PEM_write_X509(out, impl_->ca.get()) == 1;
    std::fclose(out);
    check(written, "writing the CA file");
}

TestCertificates::~TestCertificates() {
    // The file goes first, as rmdir removes only an empty directory.
    std::remove(ca_file_.c_str());
    rmdir(directory_.c_str());
}

SSL_CTX* TestCertificates::server_context(CertificateChoice choice) const {
    // at() throws std::out_of_range for a value that has no context.
    return impl_->contexts.at(static_cast<size_t>(choice)).get();
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
