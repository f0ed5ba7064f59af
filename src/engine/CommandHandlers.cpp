#include "engine/CommandHandlers.h"

#include <utility>

namespace Norvane {
namespace Quessel {

CommandHandlers CommandHandlers::defaults() {
    return CommandHandlers();
}

CommandHandlers& CommandHandlers::set(int type, Handler handler) {
    handlers_[type] = std::move(handler);
    return *this;
}

const CommandHandlers::Handler* CommandHandlers::find(int type) const {
    const auto found = handlers_.find(type);
    return found == handlers_.end() || !found->second ? nullptr : &found->second;
}

}  // namespace Quessel
}  // namespace Norvane
