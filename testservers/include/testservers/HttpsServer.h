#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testservers/HttpService.h"
#include "testservers/TestCertificates.h"
#include "testservers/TestListener.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A test HTTPS server: one request per connection, routed by its target to one
// of the services added before it starts; an unknown target gets 404. It
// presents the certificate chosen last (GOOD at first), so a test can switch
// between connections.
class HttpsServer {
public:
    // services: not owned; they must outlive the server.
    HttpsServer(const std::string& address, uint16_t port, const TestCertificates& certificates,
                std::vector<HttpService*> services);

    void set_certificate(CertificateChoice choice) { choice_ = choice; }
    // The names clients asked for through SNI, one per handshake ("" for none).
    std::vector<std::string> server_names() const;
    // Connections whose TLS handshake failed (the client refused the certificate).
    size_t failed_handshakes() const { return failed_handshakes_.load(); }
    const TestListener& listener() const { return *listener_; }

private:
    void serve(ServerConnection& connection);

    const TestCertificates& certificates_;
    std::vector<HttpService*> services_;
    std::atomic<CertificateChoice> choice_;
    std::atomic<size_t> failed_handshakes_;
    mutable std::mutex mutex_;
    std::vector<std::string> server_names_;
    std::unique_ptr<TestListener> listener_;  // last: its thread stops first
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
