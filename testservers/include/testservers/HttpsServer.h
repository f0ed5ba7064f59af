#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testservers/ChangeSignal.h"
#include "testservers/HttpService.h"
#include "testservers/TestCertificates.h"
#include "testservers/TestListener.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A test HTTPS server: one request per connection, routed by its target to one
// of the services added before it starts; an unknown target gets 404. It
// presents the certificate chosen last (GOOD at first), so a test can switch
// between connections. A connection whose answer is RESPOND_AND_HOLD stays
// open after it until the client closes it or release_holds() is called.
class HttpsServer {
public:
    // services: not owned; they must outlive the server.
    HttpsServer(const std::string& address, uint16_t port, const TestCertificates& certificates,
                std::vector<HttpService*> services);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void set_certificate(CertificateChoice choice) { choice_ = choice; }
    // The names clients asked for through SNI, one per handshake ("" for none).
    std::vector<std::string> server_names() const;
    // Connections whose TLS handshake failed (the client refused the certificate).
    size_t failed_handshakes() const { return failed_handshakes_.load(); }
    // Ends every hold, the one under way and all later ones, at once.
    void release_holds();
    // Held connections that the client closed before their hold was released.
    size_t holds_closed_by_client() const { return holds_closed_by_client_.load(); }
    // Waits until `count` held connections have been closed by the client; false when fewer
    // have after the timeout.
    bool wait_for_holds_closed_by_client(size_t count, std::chrono::milliseconds timeout) const;
    const TestListener& listener() const { return *listener_; }

private:
    void serve(ServerConnection& connection);

    const TestCertificates& certificates_;
    std::vector<HttpService*> services_;
    std::atomic<CertificateChoice> choice_;
    std::atomic<size_t> failed_handshakes_;
    std::atomic<size_t> holds_closed_by_client_;
    int release_fd_;  // readable once release_holds() was called
    ChangeSignal holds_changed_;
    mutable std::mutex mutex_;
    std::vector<std::string> server_names_;
    std::unique_ptr<TestListener> listener_;  // last: its thread stops first
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
