#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace Norvane {
namespace Quessel {
namespace TestServers {

// Which certificate a test HTTPS server presents.
enum class CertificateChoice {
    GOOD,        // issued by the trusted test CA for the server's hosts
    OTHER_CA,    // right hosts, issued by a CA that nobody trusts
    OTHER_NAME,  // trusted CA, issued for another name only
    EXPIRED,     // trusted CA, right hosts, validity ended yesterday
};

// A throwaway certificate authority and the server certificates signed with it,
// made in memory when the object is built (EC P-256 keys, so it is quick). Only
// the CA's certificate is written to disk, in a private temporary directory, for
// clients to trust through SSL_CERT_FILE; the private keys never leave memory.
class TestCertificates {
public:
    // hosts: what the good certificates are for: an IP literal becomes an IP
    // subject alternative name, anything else a DNS one.
    explicit TestCertificates(const std::vector<std::string>& hosts);
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    // PEM file holding the trusted CA certificate.
    const std::string& ca_file() const { return ca_file_; }

    // A server TLS context presenting the chosen certificate (owned here).
    SSL_CTX* server_context(CertificateChoice choice) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string directory_;
    std::string ca_file_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
