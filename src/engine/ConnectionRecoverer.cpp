#include "engine/ConnectionRecoverer.h"

namespace Norvane {
namespace Quessel {

// The recovery is not built yet: the engine's calls arrive here and change nothing.

void ConnectionRecoverer::on_command_complete(const std::shared_ptr<Command>& /*command*/,
                                              const Error& /*outcome*/) {}

void ConnectionRecoverer::recover(QXConsumerImpl* /*consumer*/,
                                  const boost::uuids::uuid& /*connection_id*/) {}

bool ConnectionRecoverer::clear_disrupted() {
    return false;
}

}  // namespace Quessel
}  // namespace Norvane
