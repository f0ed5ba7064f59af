#include "testservers/LiveEnvironment.h"

#include <utility>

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
    if (options.broadcast.host.empty()) {
        options.broadcast.host = AuthEnvironment::bind_address(auth.otp_host);
    }
    broadcast_.reset(new BroadcastServer(options.broadcast, keys_));
    auth.broadcast_host = broadcast_->broadcast_host();
    auth.broadcast_control = broadcast_->control_endpoint();
    auth.broadcast_recovery = broadcast_->recovery_endpoint();
    auth.broadcast_snapshot = broadcast_->snapshot_endpoint();
    auth.connection_keys = keys_;
    auth_.reset(new AuthEnvironment(std::move(auth)));
}

LiveEnvironment::~LiveEnvironment() {
    auth_.reset();
    broadcast_.reset();
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
