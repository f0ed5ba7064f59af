/*
 * Runs an authentication environment and a broadcast server that share one table of connection
 * keys. The broadcast server starts first, because its endpoints go into the options of the
 * authentication side, and is destroyed last. It can be replaced by one on other ports, or stopped
 * and later started again on the same ports; either way the keys of its old connections are
 * removed.
 */
#include "testservers/LiveEnvironment.h"

#include <string>
#include <utility>
#include <vector>

#include "testservers/LoopbackAddress.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

LiveEnvironment::LiveEnvironment() : LiveEnvironment(Options()) {}

LiveEnvironment::LiveEnvironment(Options options) : keys_(std::make_shared<ConnectionKeyTable>()) {
    AuthEnvironment::Options& auth = options.auth;
    if (auth.otp_host.empty()) {
        auth.otp_host = process_loopback_address(0);
    }
    // Done after otp_host has its final value, since the broadcast host is derived from it.
    if (options.broadcast.host.empty()) {
        options.broadcast.host = AuthEnvironment::bind_address(auth.otp_host);
    }
    // Kept with the host filled in, so a later server binds to the same one.
    broadcast_options_ = options.broadcast;
    broadcast_.reset(new BroadcastServer(options.broadcast, keys_));
    auth.broadcast_host = broadcast_->broadcast_host();
    auth.broadcast_control = broadcast_->control_endpoint();
    auth.broadcast_recovery = broadcast_->recovery_endpoint();
    auth.broadcast_snapshot = broadcast_->snapshot_endpoint();
    auth.connection_keys = keys_;
    auth_.reset(new AuthEnvironment(std::move(auth)));
}

void LiveEnvironment::restart_broadcast_on_other_ports() {
    BroadcastServer::Options options = broadcast_options_;
    // Port 0 lets the system pick a free port.
    options.control_port = 0;
    options.recovery_port = 0;
    options.snapshot_port = 0;
    options.data_ports[0] = 0;
    options.data_ports[1] = 0;
    options.compressed_port = 0;
    // The new server is built while the old one still holds its ports, so it cannot be given one
    // of them.
    std::unique_ptr<BroadcastServer> old(new BroadcastServer(options, keys_));
    old.swap(broadcast_);
    // The list must be read before the old server goes; its keys are erased only afterwards, when
    // it can no longer use them. The table is indexed by bytes, hence the conversion.
    const std::vector<std::string> known = old->connections();
    old.reset();
    for (const std::string& connection : known) {
        keys_->erase(ConnectionKeyTable::routing_id(connection));
    }
    auth_->set_broadcast_endpoints(broadcast_->control_endpoint(), broadcast_->broadcast_host(),
                                   broadcast_->recovery_endpoint(),
                                   broadcast_->snapshot_endpoint());
}

void LiveEnvironment::stop_broadcast() {
    stopped_options_ = broadcast_options_;
    // Takes the ports actually in use, as the options may say 0.
    stopped_options_.control_port = broadcast_->control_port();
    stopped_options_.recovery_port = broadcast_->recovery_port();
    stopped_options_.snapshot_port = broadcast_->snapshot_port();
    stopped_options_.data_ports[0] = broadcast_->data_port(0);
    stopped_options_.data_ports[1] = broadcast_->data_port(1);
    stopped_options_.compressed_port = broadcast_->compressed_port();
    const std::vector<std::string> known = broadcast_->connections();
    broadcast_.reset();
    for (const std::string& connection : known) {
        keys_->erase(ConnectionKeyTable::routing_id(connection));
    }
}

// Needs stop_broadcast before it, which fills stopped_options_. The authentication side is not
// told anything, because the endpoints are the same.
void LiveEnvironment::start_broadcast_again() {
    broadcast_.reset(new BroadcastServer(stopped_options_, keys_));
}

LiveEnvironment::~LiveEnvironment() {
    auth_.reset();
    broadcast_.reset();
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
