/*
 * Serves one request per TLS connection: handshake, reading, choice of the service by path, then
 * whatever the returned action asks for. The listener calls serve for its connections and asks for
 * the server context through a second callback, which reads the current certificate choice.
 * Counters, recorded server names and the descriptor that releases held connections are shared
 * between these calls and the test.
 */
#include "testservers/HttpsServer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace Norvane {
namespace Quessel {
namespace TestServers {

HttpsServer::HttpsServer(const std::string& address, uint16_t port,
                         const TestCertificates& certificates, std::vector<HttpService*> services)
    : certificates_(certificates),
      services_(std::move(services)),
      choice_(CertificateChoice::GOOD),
      failed_handshakes_(0),
      holds_closed_by_client_(0),
      release_fd_(eventfd(0, EFD_CLOEXEC)) {
    if (release_fd_ < 0) {
        throw std::runtime_error("HttpsServer: no eventfd for its holds");
    }
    // Created last, because its callbacks use the other members and may run as soon as it exists.
    listener_.reset(new TestListener(
        address, port, [this](ServerConnection& connection) { serve(connection); },
        [this] { return certificates_.server_context(choice_.load()); }));
}

HttpsServer::~HttpsServer() {
    // The order matters: closing the descriptor first would leave a hold waiting on a number the
    // system may hand out again.
    listener_.reset();  // no hold waits on the descriptor any more
    close(release_fd_);
}

// Adds one to the event counter, which makes the descriptor readable for the holds. A write
// interrupted by a signal is repeated.
void HttpsServer::release_holds() {
    const uint64_t one = 1;
    while (write(release_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The total runs from the server's construction, not from this call, so count has to include
// earlier holds.
bool HttpsServer::wait_for_holds_closed_by_client(size_t count,
                                                  std::chrono::milliseconds timeout) const {
    return holds_changed_.wait_for(
        [this, count] { return holds_closed_by_client_.load() >= count; }, timeout);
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
        // Recorded before the request is read, so a client that completes the handshake but sends
        // nothing usable is listed too.
        server_names_.push_back(connection.server_name());
    }
    HttpRequest request;
    if (!HttpRequest::read(connection, request)) {
        return;
    }
    HttpAction action = HttpAction::respond(404);
    for (HttpService* service : services_) {
        // The target must match as a whole: with the path "a", "/a?x=1" gets the 404. The first
        // matching service answers.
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
        case HttpAction::RESET_MID_BODY:
        case HttpAction::CUT_MID_BODY:
            // What was written reaches the client before the connection ends; then a reset, or a
            // close of the TCP connection without the TLS close notification.
            if (connection.write_all(action.to_text())) {
                connection.wait_until_delivered(std::chrono::seconds(5));
                if (action.kind == HttpAction::RESET_MID_BODY) {
                    connection.reset_on_close();
                }
            }
            return;
        case HttpAction::STATUS_LINE_ONLY:
            if (connection.write_all(action.to_text())) {
                // The client is left with an unfinished head until it gives up and closes.
                connection.wait_for_peer_close();
            }
            return;
        case HttpAction::RESPOND_AND_HOLD:
            if (connection.write_all(action.to_text()) &&
                connection.hold_until_peer_closes(release_fd_)) {
                // Counted before notifying, so that a woken waiter sees the new total.
                ++holds_closed_by_client_;
                holds_changed_.notify();
            }
            return;
        // The remaining kinds differ only in their text; all of them end with an orderly TLS
        // close.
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
