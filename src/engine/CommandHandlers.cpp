#include "engine/CommandHandlers.h"

#include <utility>

#include "engine/Command.h"
#include "engine/QXConsumerImpl.h"

namespace Norvane {
namespace Quessel {

namespace {

// A handler that calls an engine member: through the virtual table where the member is
// virtual, so that a derived engine runs its own.
template <void (QXConsumerImpl::*Member)(const std::shared_ptr<Command>&)>
void call(QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
    (engine.*Member)(command);
}

}  // namespace

CommandHandlers CommandHandlers::defaults() {
    CommandHandlers table;
    table.set(AUTHENTICATE, &call<&QXConsumerImpl::handle_authenticate>)
        .set(CONNECTION_CHANGED, &call<&QXConsumerImpl::handle_connection_changed>)
        .set(CONNECT, &call<&QXConsumerImpl::handle_connect>)
        .set(DISCONNECT, &call<&QXConsumerImpl::handle_disconnect>)
        .set(LOGIN, &call<&QXConsumerImpl::handle_log_in>)
        .set(SUBSCRIBE, &call<&QXConsumerImpl::handle_subscribe>)
        .set(UNSUBSCRIBE, &call<&QXConsumerImpl::handle_unsubscribe>)
        .set(REQUEST_FILE, &call<&QXConsumerImpl::handle_request_file>)
        .set(RECOVER, &call<&QXConsumerImpl::handle_recover>)
        .set(REQUEST_SNAPSHOT, &call<&QXConsumerImpl::handle_request_snapshot>)
        .set(SERVER_MESSAGE, &call<&QXConsumerImpl::handle_control_message>)
        .set(HEARTBEAT, &call<&QXConsumerImpl::handle_heartbeat>)
        .set(SNAPSHOT_COMPLETE_ACK, &call<&QXConsumerImpl::handle_snapshot_complete_ack>)
        .set(OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE,
             &call<&QXConsumerImpl::handle_out_of_band_snapshot_control_message>)
        .set(CLOSE_UNUSED_SUBSCRIBERS, &call<&QXConsumerImpl::handle_close_unused_subscribers>)
        .set(CONTROL_CONNECTION_DROPPED, &call<&QXConsumerImpl::handle_control_connection_dropped>)
        .set(SUBSCRIBE_TIMED_OUT, &call<&QXConsumerImpl::handle_subscribe_timed_out>);
    return table;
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
