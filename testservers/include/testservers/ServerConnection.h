#pragma once

#include <chrono>
#include <cstddef>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace Norvane {
namespace Quessel {
namespace TestServers {

// One accepted connection of a test server, plain or TLS. Every wait also
// watches the server's stop descriptor, so a server can always be stopped,
// whatever its peer does. Reads keep what arrives after what they return for
// the next read.
class ServerConnection {
public:
    // Takes ownership of fd. tls null: plain TCP.
    ServerConnection(int fd, int stop_fd, SSL_CTX* tls);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // TLS handshake as the server; true at once for a plain connection.
    bool accept_tls();
    // The name the client asked for in its handshake (empty: none).
    std::string server_name() const;

    // Up to and including the first delimiter; false on close, error, stop, or
    // when limit bytes arrive without it.
    bool read_until(const std::string& delimiter, size_t limit, std::string& out);
    bool read_exact(size_t n, std::string& out);
    bool write_all(const std::string& data);
    // Returns once the peer has closed (or reset) the connection, or the server stops.
    void wait_for_peer_close();
    // Keeps the connection open without reading a TLS record (the peer's close notification is
    // neither read nor answered) until the peer closes (or resets) it: true; or until release_fd
    // becomes readable or the server stops: false.
    bool hold_until_peer_closes(int release_fd);
    // Sends the TLS close notification (best effort).
    void shutdown_tls();
    // Makes the connection's close, when it goes, a reset (RST) instead of an orderly end (FIN).
    void reset_on_close();
    // Waits until the peer has acknowledged every byte written (nothing is left in the socket's
    // send queue), or the timeout passes or the server stops: true when it has.
    bool wait_until_delivered(std::chrono::milliseconds timeout);

private:
    bool fill();
    bool wait(short events);

    int fd_;
    int stop_fd_;
    SSL* ssl_;
    std::string pending_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
