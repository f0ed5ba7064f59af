#include "engine/Command.h"

#include <locale>

#include "engine/CallbackThreadRegistry.h"
#include "yrd/LockingUuidGenerator.h"

namespace Norvane {
namespace Quessel {

namespace {

const std::map<int, std::string>& type_names() {
    static const std::map<int, std::string> names = {
        {STOP, "STOP"},
        {AUTHENTICATE, "AUTHENTICATE"},
        {CONNECTION_CHANGED, "CONNECTION_CHANGED"},
        {CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
        {CONNECT, "CONNECT"},
        {DISCONNECT, "DISCONNECT"},
        {LOGIN, "LOGIN"},
        {SUBSCRIBE, "SUBSCRIBE"},
        {UNSUBSCRIBE, "UNSUBSCRIBE"},
        {REQUEST_FILE, "REQUEST_FILE"},
        {SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
        {RECOVER, "RECOVER"},
        {RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
        {REQUEST_SNAPSHOT, "REQUEST_SNAPSHOT"},
        {SERVER_MESSAGE, "SERVER_MESSAGE"},
        {HEARTBEAT, "HEARTBEAT"},
        {SNAPSHOT_COMPLETE_ACK, "SNAPSHOT_COMPLETE_ACK"},
        {OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE, "OUT_OF_BAND_SNAPSHOT_CONTROL_MESSAGE"},
    };
    return names;
}

// One generator for every consumer of the process, with its own mutex.
yrd::LockingUuidGenerator& request_id_generator() {
    static yrd::LockingUuidGenerator generator;
    return generator;
}

// Built with the library, before any consumer exists.
const std::map<int, std::string>& g_type_names = type_names();

}  // namespace

const std::string Command::kCallbackThreadRefusal =
    "Can not call synchronous QXConsumer methods from callback threads";

Command::Command() = default;

Error Command::init(CommandType command_type, const std::vector<boost::any>& arguments,
                    bool asynchronous, const std::shared_ptr<yrd::TimerManager>& timer_manager,
                    int timeout, const EventHandler& event_handler) {
    async = asynchronous;
    type = command_type;
    if (&arguments != &args) {
        args = arguments;
    }
    latch = std::make_shared<SimpleLatch>(1);
    timer = timer_manager->create_timer();
    request_id = new_request_id();
    timeout_sec = timeout;
    handler = event_handler;
    if (!async && is_callback_thread()) {
        return Error(Error::INVALID, kCallbackThreadRefusal);
    }
    expects_response = type_expects_response(type) && !(async && type == CONNECT);
    return Error::NoError;
}

bool Command::type_expects_response(int type) {
    return type >= 0 && type <= 13 && ((0x2BD0 >> type) & 1) != 0;
}

std::string Command::type_to_string(int type) {
    const auto found = g_type_names.find(type);
    return found != g_type_names.end() ? found->second : std::to_string(type);
}

std::string Command::to_upper(const std::string& text) {
    std::string upper(text);
    if (!upper.empty()) {
        std::use_facet<std::ctype<char>>(std::locale())
            .toupper(&upper[0], &upper[0] + upper.size());
    }
    return upper;
}

std::string& Command::detail(const std::string& key) {
    return details[to_upper(key)];
}

boost::uuids::uuid new_request_id() {
    return request_id_generator().generate();
}

const std::shared_ptr<Command>& empty_command() {
    static const std::shared_ptr<Command> none;
    return none;
}

const std::vector<boost::any>& empty_arguments() {
    static const std::vector<boost::any> none;
    return none;
}

}  // namespace Quessel
}  // namespace Norvane
