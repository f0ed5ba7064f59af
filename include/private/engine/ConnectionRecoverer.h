#pragma once

#include <memory>

#include <boost/uuid/uuid.hpp>

#include "Error.h"

namespace Norvane {
namespace Quessel {

struct Command;
struct QXConsumerImpl;

// Re-establishes a lost live session without the application's help (authenticate, connect,
// log in, resubscribe, with back-off). This is the seam the engine calls: the recovery itself
// is not built yet, so every operation here does nothing (and recover starts nothing).
class ConnectionRecoverer {
public:
    ConnectionRecoverer() = default;

    ConnectionRecoverer(const ConnectionRecoverer&) = delete;
    ConnectionRecoverer& operator=(const ConnectionRecoverer&) = delete;

    // Told of every completed command, with the outcome its submitter receives, before the
    // submitter is released.
    void on_command_complete(const std::shared_ptr<Command>& command, const Error& outcome);
    // Starts an attempt for the connection (not yet built: nothing happens).
    void recover(QXConsumerImpl* consumer, const boost::uuids::uuid& connection_id);
    // Whether the connection was reported lost since the last log-in; now false.
    bool clear_disrupted();
};

}  // namespace Quessel
}  // namespace Norvane
