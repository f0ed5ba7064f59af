#pragma once

#include <memory>

#include "testservers/AuthEnvironment.h"
#include "testservers/BroadcastServer.h"
#include "testservers/ConnectionKeyTable.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A whole live session's servers on one loopback address: the broadcast server,
// bound first, and the authentication environment, whose endpoints response
// names the broadcast server's endpoints and whose authentication server fills
// the connection key table that the broadcast server reads.
class LiveEnvironment {
public:
    struct Options {
        // Its broadcast endpoints are set here; an empty otp_host: this
        // process's loopback address 0, which the broadcast server shares.
        AuthEnvironment::Options auth;
        // An empty host: the OTP host.
        BroadcastServer::Options broadcast;
    };

    LiveEnvironment();
    explicit LiveEnvironment(Options options);
    ~LiveEnvironment();

    AuthEnvironment& auth() { return *auth_; }
    BroadcastServer& broadcast() { return *broadcast_; }

    // The broadcast server comes back on other ports of its host, as servers moved elsewhere:
    // the new one is bound while the old one still holds its ports (so that every port differs),
    // then the old one stops and the connections it knew are forgotten (a server that starts
    // again knows none), and the endpoints response names the new one from then on. A
    // reference to the old server is no longer valid.
    void restart_broadcast_on_other_ports();
    // The broadcast server goes down, and the connections it knew are forgotten (a server that
    // starts again knows none); until start_broadcast_again, broadcast() must not be called. A
    // reference to the stopped server is no longer valid.
    void stop_broadcast();
    // It comes back on the ports it had, where its clients' sockets reconnect by themselves.
    void start_broadcast_again();

private:
    std::shared_ptr<ConnectionKeyTable> keys_;
    BroadcastServer::Options broadcast_options_;
    BroadcastServer::Options stopped_options_;  // the ports of the stopped server
    std::unique_ptr<BroadcastServer> broadcast_;
    std::unique_ptr<AuthEnvironment> auth_;  // last: it stops handing out ids first
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
