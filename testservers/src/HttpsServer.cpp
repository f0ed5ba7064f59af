#include "testservers/HttpsServer.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

HttpsServer::HttpsServer(const std::string& address, uint16_t port,
                         const TestCertificates& certificates, std::vector<HttpService*> services)
    : certificates_(certificates),
      services_(std::move(services)),
      choice_(CertificateChoice::GOOD),
      failed_handshakes_(0) {
    listener_.reset(new TestListener(
        address, port, [this](ServerConnection& connection) { serve(connection); },
        [this] { return certificates_.server_context(choice_.load()); }));
}

std::vector<std::string> HttpsServer::server_names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_names_;
}

void HttpsServer::serve(ServerConnection& connection) {
    if (!connection.accept_tls()) {
        ++failed_handshakes_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server_names_.push_back(connection.server_name());
    }
    HttpRequest request;
    if (!HttpRequest::read(connection, request)) {
        return;
    }
    HttpAction action = HttpAction::respond(404);
    for (HttpService* service : services_) {
        if (request.target == "/" + service->path()) {
            action = service->handle(request);
            break;
        }
    }
    switch (action.kind) {
        case HttpAction::SILENCE:
            connection.wait_for_peer_close();
            return;
        case HttpAction::CLOSE:
            return;
        default:
            if (connection.write_all(action.to_text())) {
                connection.shutdown_tls();
            }
            return;
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
