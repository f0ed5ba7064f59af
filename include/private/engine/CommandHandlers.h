#pragma once

#include <functional>
#include <map>
#include <memory>

namespace Norvane {
namespace Quessel {

struct Command;
struct QXConsumerImpl;

// The table through which the socket thread runs each command: per command type the handler
// that does its work. A handler reports every failure in the command's error and sets
// expects_response when the command is not to be completed on return. A type without an
// entry logs "No handler for command" and is left uncompleted.
class CommandHandlers {
public:
    using Handler = std::function<void(QXConsumerImpl&, const std::shared_ptr<Command>&)>;

    // No handler at all.
    CommandHandlers() = default;

    // The engine's own table: every type an operation, a channel or the heartbeat thread
    // submits, each to its engine member (through the virtual table where the member is
    // virtual). STOP needs none; CONNECTION_RECOVERY, SNAPSHOT_COMPLETE and RECOVERY_COMPLETE
    // are event types only.
    static CommandHandlers defaults();

    CommandHandlers& set(int type, Handler handler);
    // The handler of the type, or nullptr.
    const Handler* find(int type) const;

private:
    std::map<int, Handler> handlers_;
};

}  // namespace Quessel
}  // namespace Norvane
