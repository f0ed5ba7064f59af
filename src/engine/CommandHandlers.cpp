#include "engine/CommandHandlers.h"

#include <string>
#include <utility>

#include <boost/any.hpp>

#include "datapath/TopicHelpers.h"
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

// The same for a command whose first argument is the application's topic: one that holds a
// control character is refused before the handler (the live engine's or the replay engine's)
// does anything with it. An argument of another type is left to the handler to report.
template <void (QXConsumerImpl::*Member)(const std::shared_ptr<Command>&)>
void call_with_topic(QXConsumerImpl& engine, const std::shared_ptr<Command>& command) {
    const std::string* topic =
        command->args.empty() ? nullptr : boost::any_cast<std::string>(&command->args[0]);
    if (topic != nullptr) {
        const std::string fault = topic_fault(*topic);
        if (!fault.empty()) {
            command->error = Error(Error::INVALID, fault);
            return;
        }
    }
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
        .set(SUBSCRIBE, &call_with_topic<&QXConsumerImpl::handle_subscribe>)
        .set(UNSUBSCRIBE, &call_with_topic<&QXConsumerImpl::handle_unsubscribe>)
        .set(REQUEST_FILE, &call<&QXConsumerImpl::handle_request_file>)
        .set(RECOVER, &call_with_topic<&QXConsumerImpl::handle_recover>)
        .set(REQUEST_SNAPSHOT, &call_with_topic<&QXConsumerImpl::handle_request_snapshot>)
        .set(SERVER_MESSAGE, &call<&QXConsumerImpl::handle_control_message>)
        .set(HEARTBEAT, &call<&QXConsumerImpl::handle_heartbeat>)
        .set(SNAPSHOT_COMPLETE_ACK, &call<&QXConsumerImpl::handle_snapshot_complete_ack>)
        .set(OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE,
             &call<&QXConsumerImpl::handle_out_of_band_snapshot_control_message>)
        .set(CLOSE_UNUSED_SUBSCRIBERS, &call<&QXConsumerImpl::handle_close_unused_subscribers>)
        .set(CONTROL_CONNECTION_DROPPED, &call<&QXConsumerImpl::handle_control_connection_dropped>)
        .set(SUBSCRIBE_TIMED_OUT, &call<&QXConsumerImpl::handle_subscribe_timed_out>)
        .set(CHANNEL_LOST, &call<&QXConsumerImpl::handle_channel_lost>)
        .set(UNSUBSCRIBE_TIMED_OUT, &call<&QXConsumerImpl::handle_unsubscribe_timed_out>);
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
