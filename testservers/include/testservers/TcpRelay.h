#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A TCP relay on a loopback address, to stand between a client and a server: each connection it
// accepts is joined to a new connection to the target, and the bytes flow both ways until either
// side closes, which closes the other. hold() stops every connection that stands at the call, as
// a network that stops carrying their packets: nothing more flows either way, and each is closed
// once its client gives up on it; connections made afterwards flow as before. One thread of its
// own; the controls may be called from any thread.
class TcpRelay {
public:
    // Listens on address (any free port) and starts the thread; throws std::runtime_error when
    // it cannot listen.
    TcpRelay(const std::string& address, const std::string& target_address, uint16_t target_port);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t port() const { return port_; }
    std::string endpoint() const;  // tcp://address:port
    void hold();
    // Connections accepted so far.
    size_t accepted() const { return accepted_.load(); }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        std::string to_server;  // read from the client, not yet written to the server
        std::string to_client;
        bool held = false;
    };
    void run();
    void accept_one();
    // False when either side is gone: the pair is then closed.
    bool carry(Pair& pair, short client_events, short server_events);
    static void close_pair(Pair& pair);

    std::string address_;
    std::string target_address_;
    uint16_t target_port_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;  // hold_pending_
    bool hold_pending_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::vector<Pair> pairs_;  // the thread's
    std::thread thread_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
