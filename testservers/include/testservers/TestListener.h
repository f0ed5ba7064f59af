#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "testservers/ServerConnection.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A listening TCP socket with a thread of its own that accepts connections and
// hands each to the handler, one at a time, in the order they arrive. With a
// TLS chooser, each connection first gets the TLS context it returns (the
// handler does the handshake). Stopping (or destroying) wakes every wait of
// the thread and joins it.
class TestListener {
public:
    using Handler = std::function<void(ServerConnection&)>;
    using TlsChooser = std::function<SSL_CTX*()>;

    // Binds address:port (port 0: any free port) and starts the thread; throws
    // std::runtime_error when the address cannot be bound (for a port that only root may bind,
    // with the ways to be allowed it).
    TestListener(const std::string& address, uint16_t port, Handler handler,
                 TlsChooser tls = TlsChooser());
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    void stop();
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }
    // "address:port"
    std::string host_port() const;
    // Connections accepted so far.
    size_t accepted() const { return accepted_.load(); }

private:
    void run();

    std::string address_;
    uint16_t port_;
    Handler handler_;
    TlsChooser tls_;
    int listen_fd_;
    int stop_pipe_[2];
    std::atomic<size_t> accepted_;
    std::thread thread_;
};

// A port that accepts nothing: its accept queue is full (one connection that is
// never accepted), so the SYN of any further client is dropped and that
// client's connect hangs until its own deadline.
class StalledListener {
public:
    StalledListener(const std::string& address, uint16_t port);
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    uint16_t port() const { return port_; }

private:
    int listen_fd_;
    int filler_fd_;
    uint16_t port_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
